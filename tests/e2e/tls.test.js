'use strict';
// The program's TLS client against lobbies whose certificates it must refuse,
// and the one it must accept. A refusal ends the start with the default
// connect text, and the lobby never sees the room.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { startHost, startLobby, startGame, certs, until } = require('./helpers');

const connectFailed = '无法连接大厅，请确认网络正常后重试。';

for (const [name, folder, accepted] of [
  ['the test CA\'s certificate for 127.0.0.1', '', true],
  ['a certificate for another name', 'wrong-name', false],
  ['a certificate from an unknown CA that the server sends', 'unknown-ca-sent', false],
  ['a certificate from an unknown CA that the server does not send', 'unknown-ca-unsent', false],
  ['an expired certificate', 'expired', false],
]) {
  test(`${accepted ? 'accepts' : 'refuses'} ${name}`, async () => {
    const lobby = await startLobby(path.join(certs(), folder));
    const game = await startGame();
    const host = await startHost();
    try {
      await host.post('start', { name: 'tls', version: '1.0', hidden: false });
      const s = await until(async () => { const x = await host.state(); return !x.busy && x; }, 15000);
      if (accepted) {
        assert.strictEqual(s.error, '');
        assert.strictEqual(s.active.name, 'tls');
        assert.strictEqual(await lobby.waitFor('create '), 'create {"name":"tls","version":"1.0","hidden":false}');
      } else {
        assert.strictEqual(s.error, connectFailed);
        assert.strictEqual(s.active, null);
        assert.ok(!lobby.lines.some((l) => l.startsWith('create ')), lobby.lines.join('\n'));
      }
    } finally {
      host.child.kill('SIGKILL');
      await Promise.all([game.stop(), lobby.stop()]);
    }
  });
}
