"use strict";
// The players' panel of the control page: the line to the lobby, each
// friend's row and rates, the chart of the room's traffic, and the live view
// read as stale or offline when replies stop. page.js makes it once, with its
// poll period, and hands it what the program replies; the panel asks for
// nothing itself. Times are taken from performance.now(), which the wall
// clock's jumps do not move.
function relayPanel(pollMs) {
  var $ = function (id) { return document.getElementById(id); };
  var FLOW_MS = 2000, QUIET_MS = 10000, CHART_MS = 120000, SVG_NS = "http://www.w3.org/2000/svg";
  // The relay forgets a friend who has sent nothing for this long as soon as
  // someone new arrives: he is no longer counted as connected.
  var LEFT_MS = 40000;
  // Older than three polls, the last good reply no longer describes the room.
  var STALE_MS = 3 * pollMs;
  // Requests refused this many polls in a row: nothing listens on the page's
  // loopback port any more, so the program has ended and its room with it.
  var REFUSED_POLLS = 3;
  // Rates are taken over about 5 s (three polls), so that friends who send
  // alike read alike although one poll holds one datagram and the next two.
  // Until the room has replies that far apart, over the longest span there is,
  // but never under a second: a slow reply and the next poll's can arrive
  // together, and would divide by almost nothing.
  var RATE_SPAN_MS = 5000, RATE_MIN_MS = 1000, RATE_KEEP_MS = RATE_SPAN_MS + pollMs;
  // Replies further apart than the stale bound have a gap between them,
  // which the chart leaves empty and no rate spans.
  var GAP_MS = STALE_MS;
  // Frames waiting this long in the program's queue to the lobby: the
  // host's upload (or the lobby's reading) is the limit.
  var QUEUED_MS = 200;
  // The chart: a square-root scale up to this many times the typical
  // (median) rate, cut there, so that one burst leaves the rest of the two
  // minutes readable; the cut is marked and the legend names the peak.
  var CHART_CLIP = 8;
  var seen = null;      // the last good reply: when it came and the room's seconds
  var samples = [];     // recent replies' counts, oldest first, for the rates
  var history = [];     // chart points: {at, span, to, from} per second, all players together; null values: a gap
  var rows = {};        // player number -> his row, kept from reply to reply
  var countText = "";   // the count line as the last good reply had it
  var refused = 0;      // requests in a row that got no answer at all

  function resetRelay() {
    seen = null;
    samples = [];
    history = [];
    rows = {};
    var list = $("plist");
    while (list.firstChild) list.removeChild(list.firstChild);
    countText = "等待朋友加入";
    $("pcount").textContent = countText;
    $("traffic").hidden = true;
    $("lobby").hidden = true;
    $("uptime").textContent = "";
    drawChart(performance.now(), 0);
    markStale(false);
  }

  function perSecond(v) {
    return v >= 10 ? String(Math.round(v)) : v.toFixed(1);
  }

  // Bytes per second as a player reads them: KB/s (of 1024 bytes), and from
  // 1 Mbit/s on in Mbit/s, the unit his line's upload is sold in.
  function speedText(v) {
    if (v < 1000) return Math.round(v) + " B/s";
    if (v < 125000) return perSecond(v / 1024) + " KB/s";
    return perSecond(v * 8 / 1e6) + " Mbit/s";
  }

  function sizeText(v) {
    if (v < 1024) return v + " B";
    if (v < 1048576) return perSecond(v / 1024) + " KB";
    return perSecond(v / 1048576) + " MB";
  }

  // "12 秒", "3 分钟", "1 小时 5 分钟", "2 小时".
  function spanText(ms) {
    var s = Math.floor(ms / 1000), m = Math.floor(s / 60), h = Math.floor(m / 60);
    if (s < 60) return s + " 秒";
    if (m < 60) return m + " 分钟";
    return h + " 小时" + (m % 60 ? " " + (m % 60) + " 分钟" : "");
  }

  function playerState(idleMs) {
    if (idleMs <= FLOW_MS) return "flow";
    if (idleMs <= QUIET_MS) return "quiet";
    return idleMs <= LEFT_MS ? "idle" : "left";
  }

  // What the dot's colour means, in words: quiet time is the friend's own,
  // whatever the game keeps sending him. A friend who has dropped keeps his
  // seat; one who may have left gives it up to the next newcomer.
  function quietText(idleMs) {
    var state = playerState(idleMs);
    if (state === "flow") return "数据正常";
    var text = spanText(idleMs) + "无数据";
    if (state === "idle") return text + "，可能掉线了（位置仍保留）";
    if (state === "left") return text + "，可能已离开（位置将让给下一位新朋友）";
    return text;
  }

  function uptimeText(seconds) {
    return (seconds < 60 ? "已中继不到 1 分钟" : "已中继 " + spanText(seconds * 1000)) + " · 最长 6 小时";
  }

  function countLine(connected, left) {
    if (connected === 0 && left === 0) return "等待朋友加入";
    var text = connected > 0 ? "已连接 " + connected + " 位玩家" : "暂无玩家在线";
    return left > 0 ? text + " · " + left + " 位可能已离开" : text;
  }

  // The live view as the program left it: the room is over once the
  // program has gone, so its address may no longer be handed out.
  function markOffline(off) {
    var live = $("live");
    if (live.classList.contains("offline") === off) return;
    live.classList.toggle("offline", off);
    $("relaying").hidden = off;
    $("ended").hidden = !off;
    $("mode").hidden = off;
    $("again").hidden = !off;
    $("invite").hidden = off;
    $("addr").classList.toggle("void", off);
    $("addrvoid").hidden = !off;
    $("copy").disabled = off;
    $("stop").disabled = off;
  }

  // The panel greys out when its last good reply is older than STALE_MS, or
  // the program has gone, and then says so and makes no claim about now.
  function markStale(stale, now) {
    var off = !$("live").hidden && refused >= REFUSED_POLLS;
    markOffline(off);
    stale = stale || (off && seen !== null);
    $("live").classList.toggle("stale", stale);
    $("players").classList.toggle("stale", stale);
    var words = "";
    if (stale) {
      words = (off ? "助手已关闭，房间已下线。" : "无法获取最新状态，") + "以下为 " + spanText(now - seen.at) + "前的数据。";
    }
    if ($("pstale").textContent !== words) $("pstale").textContent = words;
    var count = stale && countText !== "等待朋友加入" ? "当时" + countText : countText;
    if ($("pcount").textContent !== count) $("pcount").textContent = count;
  }

  function checkStale() {
    var now = performance.now();
    markStale(!$("live").hidden && seen !== null && now - seen.at > STALE_MS, now);
  }

  // The room's own age decides the window: its life so far while it is
  // younger than two minutes, else the last two minutes, on an axis that no
  // longer moves with each poll. A time without replies is left empty.
  function drawChart(now, seconds) {
    var svg = $("chart");
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    var young = seconds < CHART_MS / 1000;
    var span = young ? Math.max(seconds * 1000, pollMs) : CHART_MS;
    var peak = 0, values = [];
    history.forEach(function (h) {
      if (h.to === null) return;
      peak = Math.max(peak, h.to, h.from);
      [h.to, h.from].forEach(function (v) { if (v > 0) values.push(v); });
    });
    values.sort(function (a, b) { return a - b; });
    var typical = values.length ? values[Math.floor(values.length / 2)] : 0;
    var top = Math.max(Math.min(peak, CHART_CLIP * typical), 1);
    var xOf = function (at) { return Math.max(0, 240 - 240 * (now - at) / span); };
    var yOf = function (v) { return 54 - 50 * Math.sqrt(Math.min(v, top) / top); };
    var add = function (tag, cls, attrs) {
      var el = document.createElementNS(SVG_NS, tag);
      el.setAttribute("class", cls);
      Object.keys(attrs).forEach(function (k) { el.setAttribute(k, attrs[k]); });
      svg.appendChild(el);
    };
    // Runs of points without a gap; a run of one point spans the time its
    // rate was measured over.
    var runs = [], run = [];
    history.forEach(function (h) {
      if (h.to === null) {
        if (run.length) runs.push(run);
        run = [];
      } else {
        run.push(h);
      }
    });
    if (run.length) runs.push(run);
    var cut = false;
    runs.forEach(function (r) {
      var pts = r.length === 1 ? [{ at: r[0].at - r[0].span, to: r[0].to, from: r[0].from }, r[0]] : r;
      var line = function (key) {
        return pts.map(function (h) { return xOf(h.at).toFixed(1) + "," + yOf(h[key]).toFixed(1); });
      };
      var to = line("to");
      // Datagrams to the game as a soft area, so that the answers' line stays
      // visible on top when the game answers every one.
      add("polygon", "area", { points: to.concat([to[to.length - 1].split(",")[0] + ",56", to[0].split(",")[0] + ",56"]).join(" ") });
      add("polyline", "to", { points: to.join(" ") });
      add("polyline", "from", { points: line("from").join(" ") });
      r.forEach(function (h) {
        if (Math.max(h.to, h.from) <= top) return;
        cut = true;
        var x = xOf(h.at);
        add("line", "cut", { x1: (x - 3).toFixed(1), y1: "1.5", x2: (x + 3).toFixed(1), y2: "1.5" });
      });
    });
    if (runs.length === 0) {
      add("polyline", "to", { points: "0,54 240,54" });
      add("polyline", "from", { points: "0,54 240,54" });
    }
    var named = young ? "开始至今" : "近 2 分钟";
    svg.setAttribute("aria-label", named + "的流量" + (cut ? "，高峰在顶部截平" : ""));
    $("peak").textContent = named + " · 峰值 " + perSecond(peak) + " 包/秒";
  }

  function el(tag, cls) {
    var e = document.createElement(tag);
    e.className = cls;
    return e;
  }

  // A player's row, made once and then updated in place.
  function playerRow(number) {
    if (rows[number]) return rows[number];
    var li = document.createElement("li");
    var parts = { li: li, dot: el("span", "dot"), name: el("span", "pname"), quiet: el("span", "pstate"),
      rate: el("span", "rate"), up: el("span", "from"), down: el("span", "to") };
    parts.rate.appendChild(parts.up);
    parts.rate.appendChild(document.createTextNode(" "));
    parts.rate.appendChild(parts.down);
    [parts.dot, parts.name, parts.quiet, parts.rate].forEach(function (e) { li.appendChild(e); });
    rows[number] = parts;
    return parts;
  }

  function setText(e, text) {
    if (e.textContent !== text) e.textContent = text;
  }

  // The game's answers to him are the host's upload; his datagrams to the
  // game, the host's download.
  function updateRow(p, i, rate) {
    var row = playerRow(p.number);
    var state = playerState(p.idleMs);
    row.dot.className = "dot " + state;
    row.li.setAttribute("data-state", state);
    setText(row.name, "玩家 " + (p.order || i + 1));
    setText(row.quiet, quietText(p.idleMs));
    var up = rate ? speedText(rate[1]) : "–", down = rate ? speedText(rate[0]) : "–";
    setText(row.up, "↑" + up);
    setText(row.down, "↓" + down);
    row.rate.setAttribute("aria-label", "上传 " + up + "，下载 " + down);
    return row.li;
  }

  // The sample one count's rate is taken from: the newest at least
  // RATE_SPAN_MS old, else the oldest at least RATE_MIN_MS old, back to where
  // the count went missing or down (his seat was given up and the number
  // came back on a new socket, whose counts start again).
  function rateBase(now, get, after) {
    var base = null;
    for (var i = samples.length - 1; i >= 0; i--) {
      var s = samples[i], age = now - s.at, c = get(s);
      if (age < RATE_MIN_MS) continue;
      if (!c || c.some(function (v, k) { return v > after[k]; })) break;
      base = { at: s.at, counts: c };
      if (age >= RATE_SPAN_MS) break;
    }
    return base;
  }

  function perSecondFrom(base, after, now) {
    if (!base) return null;
    var dt = (now - base.at) / 1000;
    return after.map(function (v, k) { return (v - base.counts[k]) / dt; });
  }

  // Rates of each player and of the lobby connection, and the chart's point.
  function measure(now, r) {
    var counts = {};
    r.players.forEach(function (p) {
      counts[p.number] = [p.bytesToGame, p.bytesFromGame, p.toGame, p.fromGame];
    });
    var lobby = r.lobby ? [r.lobby.bytesDown, r.lobby.bytesUp] : null;
    var last = samples[samples.length - 1];
    if (last && now - last.at > GAP_MS) {
      history.push({ at: last.at, span: 0, to: null, from: null });
      samples = [];
    }
    samples = samples.filter(function (s) { return now - s.at <= RATE_KEEP_MS; });
    // The chart's point: from the newest reply at least RATE_MIN_MS before;
    // a number new since then counted all of its datagrams in between.
    var prev = null;
    for (var i = samples.length - 1; i >= 0 && !prev; i--) if (now - samples[i].at >= RATE_MIN_MS) prev = samples[i];
    if (prev) {
      var dt = (now - prev.at) / 1000, sum = [0, 0];
      r.players.forEach(function (p) {
        var before = prev.counts[p.number], c = counts[p.number];
        var same = before && c[2] >= before[2] && c[3] >= before[3];
        sum[0] += same ? c[2] - before[2] : c[2];
        sum[1] += same ? c[3] - before[3] : c[3];
      });
      history.push({ at: now, span: now - prev.at, to: sum[0] / dt, from: sum[1] / dt });
    }
    var out = { players: {}, lobby: null };
    r.players.forEach(function (p) {
      var c = counts[p.number];
      var rate = perSecondFrom(rateBase(now, function (s) { return s.counts[p.number]; }, c), c, now);
      if (rate) out.players[p.number] = rate;
    });
    if (lobby) out.lobby = perSecondFrom(rateBase(now, function (s) { return s.lobby; }, lobby), lobby, now);
    samples.push({ at: now, counts: counts, lobby: lobby });
    return out;
  }

  // The line to the lobby: its round trip against the room's own usual
  // figure (a lobby far away is not a fault), and the host's upload and
  // download on it, in words as well as colour.
  function renderLobby(l, rate, gameSilent) {
    $("lobby").hidden = !l;
    if (!l) return;
    var level = "ok", words;
    if (l.lostInRow >= 3) {
      level = "lost";
      words = "大厅连续 " + l.lostInRow + " 次没有回应";
    } else if (l.rttMs === null || l.rttMs === undefined) {
      level = "wait";
      words = "大厅延迟：测量中";
    } else {
      words = "大厅延迟 " + l.rttMs + " ms";
      var median = l.rttMedianMs;
      if (median !== null && l.rttMs >= 2 * median && l.rttMs >= median + 50) {
        level = "slow";
        words += "，平时约 " + median + " ms";
      }
      if (l.lostLastMinute > 0) {
        level = "slow";
        words += "，1 分钟内丢包 " + l.lostLastMinute + " 次";
      }
    }
    $("rtt").setAttribute("data-level", level);
    setText($("rtt"), words);
    setText($("updown"), "上传 " + (rate ? speedText(rate[1]) : "–") + " · 下载 " + (rate ? speedText(rate[0]) : "–"));
    var queued = l.queuedMs > QUEUED_MS;
    $("queue").hidden = !queued;
    if (queued) {
      setText($("queue"), "⚠ 上传拥堵：" + sizeText(l.queuedBytes) + " 数据已排队 " +
        (l.queuedMs / 1000).toFixed(1) + " 秒");
    }
    $("silent").hidden = !gameSilent;
  }

  function renderRelay(r) {
    if (!r.live || $("live").hidden) {
      resetRelay();
      return;
    }
    var now = performance.now();
    if (seen && r.seconds < seen.seconds) resetRelay();  // another room went live in between
    refused = 0;
    seen = { at: now, seconds: r.seconds };
    var rates = measure(now, r);
    history = history.filter(function (h) { return now - h.at <= CHART_MS; });
    while (history.length && history[0].to === null) history.shift();
    renderLobby(r.lobby, rates.lobby, !!r.gameSilent);
    // Those who may have left are listed after the others and not counted;
    // rows are kept and moved only when their place changes.
    var here = r.players.filter(function (p) { return p.idleMs <= LEFT_MS; });
    var gone = r.players.filter(function (p) { return p.idleMs > LEFT_MS; });
    var list = $("plist"), keep = {};
    here.concat(gone).forEach(function (p, i) {
      keep[p.number] = true;
      var li = updateRow(p, r.players.indexOf(p), rates.players[p.number]);
      if (list.children[i] !== li) list.insertBefore(li, list.children[i] || null);
    });
    Object.keys(rows).forEach(function (n) {
      if (keep[n]) return;
      list.removeChild(rows[n].li);
      delete rows[n];
    });
    countText = countLine(here.length, gone.length);
    $("traffic").hidden = r.players.length === 0;
    setText($("uptime"), uptimeText(r.seconds));
    drawChart(now, r.seconds);
    markStale(false, now);
    $("players").setAttribute("data-replies", String(Number($("players").getAttribute("data-replies") || 0) + 1));
  }

  return {
    // A "relay" reply: drawn while a room is live, else the panel is emptied.
    show: renderRelay,
    reset: resetRelay,
    // The room has just gone live: stale from here if no reply ever comes.
    awaitReply: function () {
      seen = { at: performance.now(), seconds: 0 };
    },
    // Greys the panel once its last good reply is too old.
    check: checkStale,
    // Whether a request got any answer at all: refused ones in a row mean
    // the program has gone.
    answered: function (yes) {
      refused = yes ? 0 : refused + 1;
    }
  };
}
