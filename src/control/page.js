"use strict";
// The control page: the form, the actions on the program and the polls of
// its state and, while a room is live, of its relay, whose replies go to the
// players' panel (panel.js, which comes first in the document).
(function () {
  var MARKER = "1";
  var POLL_MS = 1800;
  var COPIED_MS = 1600;
  var first = true, busy = false, done = false;
  var $ = function (id) { return document.getElementById(id); };
  var copyTimer = 0;
  var panel = relayPanel(POLL_MS);
  var relayBusy = false;

  function checkStale() {
    if (!done) panel.check();
  }

  // The fields of the form are asked for by every action.
  function body() {
    return JSON.stringify({ name: $("name").value, version: $("ver").value, hidden: $("hide").checked });
  }

  // One action, with the form's fields as its body; resolves with the
  // reply's JSON. A request that gets no answer at all (the port refuses)
  // rejects with answered false.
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
    }, function () {
      throw { answered: false };
    });
  }

  function pollRelay() {
    if (done || relayBusy || $("live").hidden) return;
    relayBusy = true;
    var settled = function () {
      relayBusy = false;
      checkStale();
    };
    post("relay").then(function (r) {
      if (!done) panel.show(r);
    }, function () {
      // The state poll puts the error line and counts the refusals; the
      // panel only greys once stale.
    }).then(settled, function (e) {
      settled();
      throw e;
    });
  }

  function render(s) {
    panel.answered(true);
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
      $("mode").textContent = room.hidden ? "未在大厅列出，请私下分享地址。" : "已在网页大厅公开。";
      if ($("addr").value !== room.address) $("addr").value = room.address;
      fitAddress();
      if (!wasLive) {
        // Stale from here if no relay reply ever comes.
        panel.awaitReply();
        pollRelay();
      }
      checkStale();
    } else {
      panel.reset();
    }
  }

  // The address in the largest type up to 24 px that shows it whole on one
  // line (the field is one row high until its text wraps); below 15 px it
  // wraps instead, never cut.
  var fitted = "";
  function fitAddress() {
    var a = $("addr");
    if (a.offsetWidth === 0) return;
    var key = a.value + "|" + a.clientWidth;
    if (key === fitted) return;
    fitted = key;
    a.style.height = "";
    var size = 24;
    a.style.fontSize = size + "px";
    while (size > 15 && a.scrollHeight > a.clientHeight) {
      size -= 1;
      a.style.fontSize = size + "px";
    }
    a.style.height = a.scrollHeight + a.offsetHeight - a.clientHeight + "px";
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
      if (action === "state") panel.answered(!(e && e.answered === false));
      $("err").textContent = "助手未连接，请重新打开程序。";
      checkStale();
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
  window.addEventListener("resize", function () {
    if (!done && !$("live").hidden) fitAddress();
  });

  call("state");
  setInterval(function () {
    call("state");
    pollRelay();
    checkStale();
  }, POLL_MS);
})();
