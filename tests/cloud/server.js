// The test backend's Parse Server, on 127.0.0.1 only: http and https on ports
// the system picks, the fixed user created through the REST API. Writes the
// two endpoints to --ready once it answers; exits by itself after --lifetime
// seconds so a run that never stops it leaves nothing behind.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const express = require('express');
const { ParseServer } = require('parse-server');

const ApplicationId = 'Qm7vTz2LwR9xKp4NbH6sJd8FgY3cVa5Ue1WoXt0E';
const RestApiKey = 'Zr4Hn8Bq2MxLk7Tw9Pv3Gd6Ys1Jc5Nf0Ra8We2Ku';
const UserName = 'vjeahzjx0';
const Password = 'quarnel4';

function options() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const key of ['database', 'cert', 'key', 'master-key', 'logs', 'ready', 'lifetime']) {
    if (!out[key]) throw new Error(`--${key} is required`);
  }
  return out;
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function main() {
  const o = options();
  setTimeout(() => process.exit(0), Number(o.lifetime) * 1000).unref();
  process.on('SIGTERM', () => process.exit(0));

  const app = express();
  const httpPort = await listen(http.createServer(app));
  const httpsPort = await listen(
    https.createServer({ cert: fs.readFileSync(o.cert), key: fs.readFileSync(o.key) }, app));
  // The REST API answers under <endpoint>/1, as the service expects, and the
  // endpoint carries a path prefix of its own.
  const endpoint = `http://127.0.0.1:${httpPort}/parse`;
  const serverURL = `${endpoint}/1`;

  const parse = new ParseServer({
    databaseURI: o.database,
    appId: ApplicationId,
    restAPIKey: RestApiKey,
    masterKey: o['master-key'],
    serverURL,
    verifyServerUrl: false,
    cloud: path.join(__dirname, 'cloud', 'main.js'),
    logsFolder: o.logs,
    logLevel: 'error',
  });
  await parse.start();
  app.use('/parse/1', parse.app);

  const signUp = await fetch(`${serverURL}/users`, {
    method: 'POST',
    headers: {
      'X-Parse-Application-Id': ApplicationId,
      'X-Parse-REST-API-Key': RestApiKey,
      'Content-Type': 'application/json',
    },
    body: JSON.stringify({ username: UserName, password: Password }),
  });
  if (signUp.status !== 201) throw new Error(`sign-up answered ${signUp.status}: ${await signUp.text()}`);

  const ready = [
    `http=${endpoint}`,
    `https=https://127.0.0.1:${httpsPort}/parse`,
    `pid=${process.pid}`,
    '',
  ].join('\n');
  fs.writeFileSync(`${o.ready}.tmp`, ready);
  fs.renameSync(`${o.ready}.tmp`, o.ready);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
