#!/usr/bin/env node
// The S3-compatible test peer: s3rver behind a small front that adds what s3rver
// lacks and a real store does: Signature Version 4 verification (a wrong secret
// gets 403 SignatureDoesNotMatch) and AbortMultipartUpload (s3rver answers 405).
//
// Usage: node s3_peer.js --port 0 --dir DATA --bucket NAME --access-key AK --secret-key SK [--public-read]
// (--data is the same as --dir). Prints one line {"port": N} on standard output
// once it accepts connections. --public-read lets unsigned GET and HEAD requests
// read objects, as a bucket's public URL does; everything else must be signed.
//
// Fault switches for tests, from the environment:
//   S3PEER_EXIT_AFTER_PARTS=n     exit abruptly when the n-th UploadPart arrives
//   S3PEER_DENY_DELETE_PREFIX=p   DeleteObjects reports keys starting with p as
//                                 AccessDenied; the key p + "nokey" yields an
//                                 error entry without a Key element
//   S3PEER_STALL_PREFIX=p         requests for keys starting with p are read
//                                 and never answered (the connection stays open)
//   S3PEER_REFUSE_PUTS_CONTAINING=s with S3PEER_REFUSE_PUTS=n
//                                 the first n PutObject requests for keys that
//                                 contain s get 403 AccessDenied
// ListMultipartUploads (GET /{bucket}?uploads, with prefix) lists the open uploads.
// Test hooks: GET /__peer/uploads lists the open multipart upload ids as JSON,
// GET /__peer/upload_bytes the bytes of their parts;
// GET /__peer/requests counts the requests by form: {"virtual_hosted", "path_style"}.
// POST /__peer/hold?prefix=p&after=n: from then on, writes (PUT, POST) to the
// first n keys starting with p are served, and writes to any later key are read
// and held unanswered, so that a test sees n uploads done and the rest under way
// however fast the machine (with &parts: UploadPart requests, not keys: the first
// n parts are served, later parts held); GET /__peer/held counts the requests held;
// POST /__peer/release serves the held requests whose client still waits and
// ends the hold.
// Requests come path-style (/bucket/key) or virtual-hosted, as R2 itself is
// addressed: a Host of "{bucket}.{anything}" names the bucket, the path the key.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const S3rver = require('s3rver');

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const opts = {
  port: Number(arg('port', '0')),
  dir: arg('dir', arg('data', path.join(require('os').tmpdir(), `s3peer-${process.pid}`))),
  bucket: arg('bucket', 'test-bucket'),
  accessKey: arg('access-key', 'test-access-key'),
  secretKey: arg('secret-key', 'test-secret-key'),
  publicRead: process.argv.includes('--public-read'),
};
const exitAfterParts = Number(process.env.S3PEER_EXIT_AFTER_PARTS || 0);
const denyPrefix = process.env.S3PEER_DENY_DELETE_PREFIX || '';
const stallPrefix = process.env.S3PEER_STALL_PREFIX || '';
const refusePutsContaining = process.env.S3PEER_REFUSE_PUTS_CONTAINING || '';
let refusePutsLeft = Number(process.env.S3PEER_REFUSE_PUTS || 0);
let partsSeen = 0;
// Set by POST /__peer/hold: { prefix, after, passed: keys served, held: count, released: promise, release }.
let hold = null;
const forms = { virtual_hosted: 0, path_style: 0 };

const uploadsDir = () => path.join(opts.dir, opts.bucket, '._S3rver_uploads');

function xmlEscape(s) {
  return s.replace(/[<>&'"]/g, c => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' })[c]);
}

function xmlUnescape(s) {
  return s.replace(/&(lt|gt|amp|apos|quot|#x?[0-9a-fA-F]+);/g, (m, e) => {
    const named = { lt: '<', gt: '>', amp: '&', apos: "'", quot: '"' };
    if (named[e]) return named[e];
    const code = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    return String.fromCodePoint(code);
  });
}

function sendError(res, status, code, message) {
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${code}</Code><Message>${xmlEscape(message)}</Message></Error>`;
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// RFC 3986 encoding as Signature Version 4 wants it.
function uriEncode(s) {
  return encodeURIComponent(s).replace(/[!'()*]/g, c => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function canonicalQuery(raw) {
  if (!raw) return '';
  return raw
    .split('&')
    .filter(p => p.length > 0)
    .map(p => {
      const eq = p.indexOf('=');
      const k = decodeURIComponent(eq < 0 ? p : p.slice(0, eq));
      const v = eq < 0 ? '' : decodeURIComponent(p.slice(eq + 1));
      return [uriEncode(k), uriEncode(v)];
    })
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
}

const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
const sha256hex = data => crypto.createHash('sha256').update(data).digest('hex');

// Returns null when the request is signed with our keys, else [status, code, message].
function verifySignature(req, body, signedUrl) {
  const auth = req.headers['authorization'] || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request,\s*SignedHeaders=([^,]+),\s*Signature=([0-9a-f]{64})$/.exec(
    auth,
  );
  if (!m) return [403, 'AccessDenied', 'Missing or malformed Signature Version 4 authorization'];
  const [, accessKey, date, region, service, signedHeaders, signature] = m;
  if (accessKey !== opts.accessKey) {
    return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  }
  const amzDate = req.headers['x-amz-date'] || '';
  const payloadHash = req.headers['x-amz-content-sha256'] || '';
  if (!amzDate.startsWith(date) || !payloadHash) {
    return [403, 'AccessDenied', 'x-amz-date or x-amz-content-sha256 missing or inconsistent'];
  }
  const names = signedHeaders.split(';');
  if (!names.includes('host') || !names.includes('x-amz-date') || !names.includes('x-amz-content-sha256')) {
    return [403, 'AccessDenied', 'host, x-amz-date and x-amz-content-sha256 must be signed'];
  }
  if (payloadHash !== 'UNSIGNED-PAYLOAD' && payloadHash !== sha256hex(body)) {
    return [400, 'XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match what was computed.'];
  }
  const q = signedUrl.indexOf('?');
  const rawPath = q < 0 ? signedUrl : signedUrl.slice(0, q);
  const rawQuery = q < 0 ? '' : signedUrl.slice(q + 1);
  const headerLines = names
    .map(n => {
      const v = req.headers[n];
      const value = Array.isArray(v) ? v.join(',') : v === undefined ? '' : String(v);
      return `${n}:${value.trim().replace(/\s+/g, ' ')}\n`;
    })
    .join('');
  const canonical = [req.method, rawPath, canonicalQuery(rawQuery), headerLines, signedHeaders, payloadHash].join('\n');
  const scope = `${date}/${region}/${service}/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256hex(canonical)].join('\n');
  let key = hmac('AWS4' + opts.secretKey, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, 'aws4_request');
  const expected = hmac(key, toSign);
  const given = Buffer.from(signature, 'hex');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) {
    return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.'];
  }
  return null;
}

function uploadExists(id) {
  return /^[A-Za-z0-9._-]+$/.test(id) && fs.existsSync(path.join(uploadsDir(), id, 'key'));
}

// ListMultipartUploads, which s3rver lacks: every open upload under the prefix in
// one page, in key order, initiated when its folder was made.
function listUploads(res, prefix) {
  let entries = [];
  try {
    entries = fs
      .readdirSync(uploadsDir())
      .filter(uploadExists)
      .map(id => {
        const dir = path.join(uploadsDir(), id);
        return { id, key: fs.readFileSync(path.join(dir, 'key'), 'utf8'), initiated: fs.statSync(dir).birthtime };
      })
      .filter(u => u.key.startsWith(prefix))
      .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : a.id < b.id ? -1 : 1));
  } catch (_) {}
  const uploads = entries
    .map(
      u =>
        `<Upload><Key>${xmlEscape(u.key)}</Key><UploadId>${xmlEscape(u.id)}</UploadId>` +
        `<Initiated>${u.initiated.toISOString()}</Initiated></Upload>`,
    )
    .join('');
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<ListMultipartUploadsResult><Bucket>${xmlEscape(opts.bucket)}</Bucket><Prefix>${xmlEscape(prefix)}</Prefix>` +
    `<IsTruncated>false</IsTruncated>${uploads}</ListMultipartUploadsResult>`;
  res.writeHead(200, { 'Content-Type': 'application/xml' });
  res.end(body);
}

// Parts on their way into s3rver, by upload id. An abort waits for them: s3rver
// fails hard when the upload's folder goes while it writes a part into it, and a
// client that gave up on a part (cancelled, or another part failed) aborts at once.
const partsInFlight = new Map();
const abortsWaiting = new Map();

function partDone(uploadId) {
  const left = partsInFlight.get(uploadId) - 1;
  if (left > 0) return partsInFlight.set(uploadId, left);
  partsInFlight.delete(uploadId);
  for (const abort of abortsWaiting.get(uploadId) || []) abort();
  abortsWaiting.delete(uploadId);
}

function whenNoPartInFlight(uploadId, then) {
  if (!partsInFlight.has(uploadId)) return then();
  abortsWaiting.set(uploadId, [...(abortsWaiting.get(uploadId) || []), then]);
}

// Requests on one key reach s3rver one at a time, in their order of arrival: its
// file store fails hard (an unhandled ENOENT) when a DELETE removes the files a
// PUT of the same key is writing. A real store takes any order.
const keyTails = new Map();

function oneKeyAtATime(keys, run) {
  const unique = [...new Set(keys)];
  let done;
  const mine = new Promise(r => (done = r));
  const before = unique.map(k => keyTails.get(k) || Promise.resolve());
  for (const k of unique) keyTails.set(k, mine);
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    for (const k of unique) if (keyTails.get(k) === mine) keyTails.delete(k);
    done();
  };
  Promise.all(before).then(() => {
    try {
      run(finish);
    } catch (err) {
      finish();
      throw err;
    }
  });
}

function forward(req, res, body, backendPort, rewrite, onDone) {
  const headers = { ...req.headers, 'content-length': String(body.length) };
  // Verified here; s3rver would hold the request against its own built-in account.
  delete headers['authorization'];
  delete headers['transfer-encoding'];
  const up = http.request(
    { host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers },
    upRes => {
      if (!rewrite) {
        res.writeHead(upRes.statusCode, upRes.headers);
        upRes.pipe(res);
        return;
      }
      const chunks = [];
      upRes.on('data', c => chunks.push(c));
      upRes.on('end', () => {
        const out = Buffer.from(rewrite(Buffer.concat(chunks).toString('utf8'), upRes.statusCode));
        const h = { ...upRes.headers, 'content-length': String(out.length) };
        delete h['transfer-encoding'];
        res.writeHead(upRes.statusCode, h);
        res.end(out);
      });
    },
  );
  up.on('error', err => sendError(res, 502, 'InternalError', String(err)));
  if (onDone) up.on('close', onDone);
  up.end(body);
}

// DeleteObjects with denied keys: the others go to s3rver, the denied ones come
// back as error entries.
function deleteWithDenials(req, res, body, backendPort, onDone) {
  const xml = body.toString('utf8');
  const keys = keysOfDelete(body);
  const denied = keys.filter(k => k.startsWith(denyPrefix));
  if (denied.length === 0) return forward(req, res, body, backendPort, undefined, onDone);
  const errors = denied
    .map(k =>
      k === denyPrefix + 'nokey'
        ? '<Error><Code>InternalError</Code><Message>key lost</Message></Error>'
        : `<Error><Key>${xmlEscape(k)}</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>`,
    )
    .join('');
  const rest = keys.filter(k => !k.startsWith(denyPrefix));
  if (rest.length === 0) {
    const out = `<?xml version="1.0" encoding="UTF-8"?>\n<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">${errors}</DeleteResult>`;
    res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(out) });
    res.end(out);
    if (onDone) onDone();
    return;
  }
  const newBody = Buffer.from(
    '<Delete><Quiet>true</Quiet>' + rest.map(k => `<Object><Key>${xmlEscape(k)}</Key></Object>`).join('') + '</Delete>',
  );
  req.headers['content-md5'] = crypto.createHash('md5').update(newBody).digest('base64');
  forward(req, res, newBody, backendPort, text => text.replace('</DeleteResult>', errors + '</DeleteResult>'), onDone);
}

function keysOfDelete(body) {
  return [...body.toString('utf8').matchAll(/<Key>([\s\S]*?)<\/Key>/g)].map(m => xmlUnescape(m[1]));
}

async function main() {
  fs.mkdirSync(opts.dir, { recursive: true });
  const backend = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory: opts.dir,
    vhostBuckets: false,
    allowMismatchedSignatures: true,
    configureBuckets: [{ name: opts.bucket }],
  });
  const { port: backendPort } = await backend.run();

  const front = http.createServer((req, res) => {
    // Counted when the headers are read, not when the body ends: a request its client
    // gave up on mid-body still counts, and in the answer to any count query sent after it.
    const host = String(req.headers['host'] || '').replace(/:\d+$/, '');
    const virtualHosted = host.startsWith(`${opts.bucket}.`);
    if (!req.url.startsWith('/__peer/')) forms[virtualHosted ? 'virtual_hosted' : 'path_style'] += 1;
    const chunks = [];
    req.on('data', c => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      // The signature covers the request as sent; s3rver is addressed path-style.
      const signedUrl = req.url;
      if (virtualHosted) {
        req.url = `/${opts.bucket}${req.url === '/' || req.url.startsWith('/?') ? req.url.slice(1) : req.url}`;
      }
      const url = new URL(req.url, 'http://peer');
      if (req.method === 'GET' && url.pathname === '/__peer/uploads') {
        let ids = [];
        try {
          ids = fs.readdirSync(uploadsDir()).filter(uploadExists);
        } catch (_) {}
        const out = JSON.stringify(ids);
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(out);
      }
      if (req.method === 'GET' && url.pathname === '/__peer/upload_bytes') {
        // What the open uploads' parts hold: all that a store bills for them.
        let bytes = 0;
        try {
          for (const id of fs.readdirSync(uploadsDir()).filter(uploadExists)) {
            const dir = path.join(uploadsDir(), id);
            for (const f of fs.readdirSync(dir)) if (/^\d+$/.test(f)) bytes += fs.statSync(path.join(dir, f)).size;
          }
        } catch (_) {}
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ bytes }));
      }
      if (req.method === 'GET' && url.pathname === '/__peer/requests') {
        // Answered after this turn's reads, so that every request whose headers reached
        // the socket before this query is in the count.
        return setImmediate(() => {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(forms));
        });
      }
      if (req.method === 'POST' && url.pathname === '/__peer/hold') {
        let release;
        const released = new Promise(r => (release = r));
        const after = Number(url.searchParams.get('after') || 0);
        const parts = url.searchParams.has('parts');
        hold = { prefix: url.searchParams.get('prefix') || '', after, parts, passed: new Set(), held: 0, released, release };
        res.writeHead(204);
        return res.end();
      }
      if (req.method === 'GET' && url.pathname === '/__peer/held') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ held: hold ? hold.held : 0 }));
      }
      if (req.method === 'POST' && url.pathname === '/__peer/release') {
        if (hold) hold.release();
        hold = null;
        res.writeHead(204);
        return res.end();
      }
      const publicObjectRead =
        opts.publicRead &&
        !req.headers['authorization'] &&
        (req.method === 'GET' || req.method === 'HEAD') &&
        url.search === '' &&
        url.pathname.startsWith(`/${opts.bucket}/`) &&
        url.pathname.length > opts.bucket.length + 2;
      if (!publicObjectRead) {
        const denial = verifySignature(req, body, signedUrl);
        if (denial) return sendError(res, ...denial);
      }

      if (hold && hold.parts) {
        // Parts mode: the first `after` UploadPart requests under the prefix are
        // served, later ones held; every other request goes on.
        const key = decodeURIComponent(url.pathname).slice(opts.bucket.length + 2);
        if (req.method === 'PUT' && url.searchParams.has('partNumber') && key.startsWith(hold.prefix)) {
          if (hold.passed.size >= hold.after) {
            hold.held += 1;
            await hold.released;
            if (res.destroyed || req.socket.destroyed) return;
          } else {
            hold.passed.add(`${url.searchParams.get('uploadId')}#${url.searchParams.get('partNumber')}`);
          }
        }
      } else if (hold && (req.method === 'PUT' || req.method === 'POST')) {
        const key = decodeURIComponent(url.pathname).slice(opts.bucket.length + 2);
        if (key.startsWith(hold.prefix) && !hold.passed.has(key)) {
          if (hold.passed.size >= hold.after) {
            hold.held += 1;
            await hold.released;
            if (res.destroyed || req.socket.destroyed) return;
          } else {
            hold.passed.add(key);
          }
        }
      }

      if (stallPrefix && decodeURIComponent(url.pathname).startsWith(`/${opts.bucket}/${stallPrefix}`)) return;
      if (
        refusePutsLeft > 0 &&
        req.method === 'PUT' &&
        !url.searchParams.has('uploadId') &&
        decodeURIComponent(url.pathname).includes(refusePutsContaining)
      ) {
        refusePutsLeft -= 1;
        return sendError(res, 403, 'AccessDenied', 'Access Denied (refused by the test peer)');
      }

      if (
        req.method === 'GET' &&
        url.searchParams.has('uploads') &&
        (url.pathname === `/${opts.bucket}` || url.pathname === `/${opts.bucket}/`)
      ) {
        return listUploads(res, url.searchParams.get('prefix') || '');
      }
      const uploadId = url.searchParams.get('uploadId');
      if (uploadId !== null) {
        if (!uploadExists(uploadId)) {
          return sendError(res, 404, 'NoSuchUpload', 'The specified upload does not exist.');
        }
        if (req.method === 'DELETE') {
          return whenNoPartInFlight(uploadId, () => {
            fs.rmSync(path.join(uploadsDir(), uploadId), { recursive: true, force: true });
            res.writeHead(204);
            res.end();
          });
        }
        if (req.method === 'PUT' && url.searchParams.has('partNumber')) {
          if (exitAfterParts > 0) {
            partsSeen += 1;
            if (partsSeen >= exitAfterParts) process.exit(3);
          }
          partsInFlight.set(uploadId, (partsInFlight.get(uploadId) || 0) + 1);
          return forward(req, res, body, backendPort, undefined, () => partDone(uploadId));
        }
      }
      const objectKey = decodeURIComponent(url.pathname).slice(opts.bucket.length + 2);
      if (req.method === 'POST' && url.searchParams.has('delete')) {
        return oneKeyAtATime(keysOfDelete(body), finish =>
          denyPrefix
            ? deleteWithDenials(req, res, body, backendPort, finish)
            : forward(req, res, body, backendPort, undefined, finish),
        );
      }
      if (objectKey && url.pathname.startsWith(`/${opts.bucket}/`) && !url.searchParams.has('partNumber')) {
        return oneKeyAtATime([objectKey], finish => forward(req, res, body, backendPort, undefined, finish));
      }
      forward(req, res, body, backendPort);
    });
  });
  front.listen(opts.port, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: front.address().port }) + '\n');
  });
  const stop = () => {
    front.close();
    backend.close().finally(() => process.exit(0));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch(err => {
  process.stderr.write(`s3 peer failed: ${err.stack || err}\n`);
  process.exit(1);
});
