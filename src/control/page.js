"use strict";
(function () {
  var MARKER = "1";
  var POLL_MS = 1800;
  var COPIED_MS = 1600;
  var first = true, busy = false, done = false;
  var $ = function (id) { return document.getElementById(id); };
  var copyTimer = 0;

  // The players' panel: from "relay" replies while a room is live. Times are
  // taken from performance.now(), which the wall clock's jumps do not move.
  var FLOW_MS = 2000, QUIET_MS = 10000, CHART_MS = 120000, SVG_NS = "http://www.w3.org/2000/svg";
  // The relay forgets a friend who has sent nothing for this long as soon as
  // someone new arrives: he is no longer counted as connected.
  var LEFT_MS = 40000;
  // Older than three polls, the last good reply no longer describes the room.
  var STALE_MS = 3 * POLL_MS;
  // Rates come from replies at least this far apart: a slow reply and the
  // next poll's can arrive together, and would divide by almost nothing.
  var RATE_MS = 1000;
  // The chart: a square-root scale up to this many times the typical
  // (median) rate, cut there, so that one burst leaves the rest of the two
  // minutes readable; the legend names the peak.
  var CHART_CLIP = 8;
  var relayBusy = false;
  var seen = null;      // the last good reply: when it came and the room's seconds
  var base = null;      // the reply the rates are measured from: when, counts by player number
  var rates = {};       // player number -> [to game, from game] per second
  var labels = {};      // player number -> the page's own order number
  var nextLabel = 1;
  var history = [];     // [time, to game per second, from game per second], all players together
  var refused = false;  // the latest request got no answer at all: nothing listens on the page's port

  function resetRelay() {
    seen = null;
    base = null;
    rates = {};
    labels = {};
    nextLabel = 1;
    history = [];
    var list = $("plist");
    while (list.firstChild) list.removeChild(list.firstChild);
    $("pcount").textContent = "等待朋友加入";
    $("traffic").hidden = true;
    $("uptime").textContent = "";
    drawChart(performance.now(), 0);
    markStale(false);
  }

  function perSecond(v) {
    return v >= 10 ? String(Math.round(v)) : v.toFixed(1);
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
  // whatever the game keeps sending him.
  function quietText(idleMs) {
    var state = playerState(idleMs);
    if (state === "flow") return "数据正常";
    var text = spanText(idleMs) + "无数据";
    if (state === "idle") return text + "，可能已掉线";
    if (state === "left") return text + "，可能已离开";
    return text;
  }

  function uptimeText(seconds) {
    return (seconds < 60 ? "已中继不到 1 分钟" : "已中继 " + spanText(seconds * 1000)) + " · 最长 6 小时";
  }

  function countText(connected, left) {
    if (connected === 0 && left === 0) return "等待朋友加入";
    var text = connected > 0 ? "已连接 " + connected + " 位玩家" : "暂无玩家在线";
    return left > 0 ? text + " · " + left + " 位可能已离开" : text;
  }

  // The panel greys out when its last good reply is older than STALE_MS,
  // and says why: no answer at all (the page's port refuses: the assistant
  // is gone), or replies that hang or are not the relay's.
  function markStale(stale, now) {
    $("live").classList.toggle("stale", stale);
    $("players").classList.toggle("stale", stale);
    $("pstale").hidden = !stale;
    if (stale) {
      $("pstale").textContent = (refused ? "助手已退出或无法连接" : "无法获取最新数据") +
        "，下面是 " + spanText(now - seen.at) + "前的情况。";
    }
  }

  function checkStale() {
    var now = performance.now();
    markStale(!$("live").hidden && seen !== null && now - seen.at > STALE_MS, now);
  }

  // The room's own age decides the window: its life so far while it is
  // younger than two minutes, else the last two minutes, on an axis that no
  // longer moves with each poll.
  function drawChart(now, seconds) {
    var svg = $("chart");
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    var young = seconds < CHART_MS / 1000;
    var span = young ? Math.max(seconds * 1000, POLL_MS) : CHART_MS;
    var peak = 0, values = [];
    history.forEach(function (h) {
      peak = Math.max(peak, h[1], h[2]);
      [h[1], h[2]].forEach(function (v) { if (v > 0) values.push(v); });
    });
    values.sort(function (a, b) { return a - b; });
    var typical = values.length ? values[Math.floor(values.length / 2)] : 0;
    var top = Math.max(Math.min(peak, CHART_CLIP * typical), 1);
    var lines = [1, 2].map(function (i) {
      var points = history.map(function (h) {
        var x = Math.max(0, 240 - 240 * (now - h[0]) / span);
        var y = 54 - 50 * Math.sqrt(Math.min(h[i], top) / top);
        return x.toFixed(1) + "," + y.toFixed(1);
      });
      if (points.length === 1) points.push("240," + points[0].split(",")[1]);
      if (points.length === 0) points = ["0,54", "240,54"];
      return points;
    });
    // Datagrams to the game as a soft area, so that the answers' line stays
    // visible on top when the game answers every one.
    var area = document.createElementNS(SVG_NS, "polygon");
    area.setAttribute("points", lines[0].concat([lines[0][lines[0].length - 1].split(",")[0] + ",56",
      lines[0][0].split(",")[0] + ",56"]).join(" "));
    area.setAttribute("class", "area");
    svg.appendChild(area);
    ["to", "from"].forEach(function (cls, i) {
      var el = document.createElementNS(SVG_NS, "polyline");
      el.setAttribute("points", lines[i].join(" "));
      el.setAttribute("class", cls);
      svg.appendChild(el);
    });
    var named = young ? "开始至今" : "近 2 分钟";
    svg.setAttribute("aria-label", named + "的流量");
    $("peak").textContent = named + " · 峰值 " + perSecond(peak) + " 包/秒";
  }

  function playerRow(p) {
    var li = document.createElement("li");
    var dot = document.createElement("span");
    var state = playerState(p.idleMs);
    dot.className = "dot " + state;
    li.setAttribute("data-state", state);
    if (state === "left") li.title = "超过 40 秒没有数据：下一位新朋友进来时，他的位置会让出来。";
    var name = document.createElement("span");
    name.className = "pname";
    name.textContent = "玩家 " + labels[p.number];
    var quiet = document.createElement("span");
    quiet.className = "pstate";
    quiet.textContent = quietText(p.idleMs);
    var speed = document.createElement("span");
    speed.className = "rate";
    var to = document.createElement("span"), from = document.createElement("span");
    var rate = rates[p.number];
    to.className = "to";
    from.className = "from";
    to.textContent = "↑" + (rate ? perSecond(rate[0]) : "–");
    from.textContent = " ↓" + (rate ? perSecond(rate[1]) : "–");
    speed.appendChild(to);
    speed.appendChild(from);
    [dot, name, quiet, speed].forEach(function (el) { li.appendChild(el); });
    return li;
  }

  // Rates and the chart's point from two replies at least RATE_MS apart. A
  // number missing from the earlier reply, or whose counts went down (its
  // seat was given up and the number came back on a new socket), counted all
  // of its datagrams in between, and has no rate of its own yet.
  function measure(now, players, counts) {
    if (base && now - base.at < RATE_MS) return;
    if (base) {
      var dt = (now - base.at) / 1000, sum = [0, 0];
      rates = {};
      players.forEach(function (p) {
        var before = base.counts[p.number], c = counts[p.number];
        var same = before && c[0] >= before[0] && c[1] >= before[1];
        var d = same ? [c[0] - before[0], c[1] - before[1]] : c;
        sum[0] += d[0];
        sum[1] += d[1];
        if (same) rates[p.number] = [d[0] / dt, d[1] / dt];
      });
      history.push([now, sum[0] / dt, sum[1] / dt]);
    }
    base = { at: now, counts: counts };
  }

  function renderRelay(r) {
    if (!r.live || $("live").hidden) {
      resetRelay();
      return;
    }
    var now = performance.now();
    if (seen && r.seconds < seen.seconds) resetRelay();  // another room went live in between
    refused = false;
    seen = { at: now, seconds: r.seconds };
    var counts = {};
    r.players.forEach(function (p) {
      if (!(p.number in labels)) labels[p.number] = nextLabel++;
      counts[p.number] = [p.toGame, p.fromGame];
    });
    measure(now, r.players, counts);
    history = history.filter(function (h) { return now - h[0] <= CHART_MS; });
    // Those who may have left are listed after the others and not counted.
    var here = r.players.filter(function (p) { return p.idleMs <= LEFT_MS; });
    var gone = r.players.filter(function (p) { return p.idleMs > LEFT_MS; });
    var list = $("plist");
    while (list.firstChild) list.removeChild(list.firstChild);
    here.concat(gone).forEach(function (p) { list.appendChild(playerRow(p)); });
    $("pcount").textContent = countText(here.length, gone.length);
    $("traffic").hidden = r.players.length === 0;
    $("uptime").textContent = uptimeText(r.seconds);
    drawChart(now, r.seconds);
    markStale(false);
  }

  function pollRelay() {
    if (done || relayBusy || $("live").hidden) return;
    relayBusy = true;
    var settled = function () {
      relayBusy = false;
      checkStale();
    };
    post("relay").then(renderRelay, function (e) {
      // The state poll puts the error line; the panel only greys once stale.
      refused = !(e && e.answered);
    }).then(settled, function (e) {
      settled();
      throw e;
    });
  }

  function body() {
    return JSON.stringify({ name: $("name").value, version: $("ver").value, hidden: $("hide").checked });
  }

  // One action, with the form's fields as its body; resolves with the reply's JSON.
  function post(action) {
    return fetch(action, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kestrune": MARKER },
      body: body(),
      cache: "no-store",
      credentials: "same-origin"
    }).then(function (r) {
      // An answer that is not the state: something answered on the port.
      return r.json().catch(function () { throw { answered: true }; });
    });
  }

  function render(s) {
    refused = false;
    $("err").textContent = s.error || "";
    var room = s.active;
    var wasLive = !$("live").hidden;
    $("form").hidden = room !== null;
    $("live").hidden = room === null;
    $("start").disabled = !!s.busy;
    $("start").textContent = s.busy ? "正在连接…" : "发布房间";
    $("status").textContent = s.game ? "● 已检测到端口占用，请确认是本次游戏。" : "○ 等待游戏开房";
    if (room !== null) {
      $("title").textContent = room.name + " · v" + room.version;
      $("addr").value = room.address;
      $("mode").textContent = room.hidden ? "未在大厅列出，请私下分享地址。" : "已在网页大厅公开。";
      if (!wasLive) {
        // Stale from here if no relay reply ever comes.
        seen = { at: performance.now(), seconds: 0 };
        pollRelay();
      }
    } else {
      resetRelay();
    }
  }

  function call(action) {
    if (done) return;
    if (busy && action === "state") return;
    busy = true;
    post(action).then(function (s) {
      if (action === "exit") {
        done = true;
        $("main").textContent = "助手已退出，可以关闭此页。";
        $("main").className = "gone";
        return;
      }
      if (first) {
        first = false;
        if (s.version) $("ver").value = s.version;
        $("hint").textContent = s.version ? "已读到本机版本，请核对是否为本次使用的版本。" : "未自动识别，请按整合包版本手动填写。";
      }
      render(s);
    }).catch(function (e) {
      refused = !(e && e.answered);
      $("err").textContent = "助手未连接，请重新打开程序。";
    }).then(function () {
      busy = false;
    });
  }

  function confirmIfLive(action) {
    if (!$("live").hidden && !window.confirm("将断开所有玩家，是否继续？")) return;
    call(action);
  }

  $("start").addEventListener("click", function () { call("start"); });
  $("stop").addEventListener("click", function () { confirmIfLive("stop"); });
  $("exit").addEventListener("click", function () { confirmIfLive("exit"); });
  $("copy").addEventListener("click", function () {
    var button = $("copy");
    var text = $("addr").value;
    var failed = function () {
      clearTimeout(copyTimer);
      $("addr").select();
      button.textContent = "请手动复制";
    };
    try {
      navigator.clipboard.writeText(text).then(function () {
        button.textContent = "已复制";
        clearTimeout(copyTimer);
        copyTimer = setTimeout(function () { button.textContent = "复制游戏地址"; }, COPIED_MS);
      }, failed);
    } catch (e) {
      failed();
    }
  });

  call("state");
  setInterval(function () {
    call("state");
    pollRelay();
    checkStale();
  }, POLL_MS);
})();
