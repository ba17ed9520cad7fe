#!/usr/bin/env node
// The null S3 endpoint, for benchmarks only: it answers the S3 calls of our
// client like a store would and keeps nothing, so that an upload benchmark sees
// the client's own ceiling instead of the test peer's (s3rver writes every byte
// to disk from one JavaScript thread).
//
// Usage: node null_s3.js --port 0 --bucket NAME --access-key AK --secret-key SK
//                        [--workers N] [--check-payload]
// Prints one line {"port": N} on standard output once every worker accepts
// connections. Stop it with SIGTERM.
//
// What it does:
// - every request must carry a valid Signature Version 4 authorization for the
//   keys given (403 SignatureDoesNotMatch / InvalidAccessKeyId otherwise), in
//   path-style (/bucket/key) or virtual-hosted form (Host: bucket.anything);
// - bodies are read to the end and discarded; with --check-payload a signed
//   x-amz-content-sha256 is compared with the body's hash (costs a hash per byte);
// - PutObject and UploadPart answer 200 with an ETag; CreateMultipartUpload,
//   CompleteMultipartUpload and AbortMultipartUpload answer as S3 does. Upload ids
//   and ETags are HMACs of the key, upload id and part number, so any worker can
//   check that a Complete names only parts of its own upload, in ascending order;
// - GET and HEAD of an object answer 404 NoSuchKey, a listing is empty,
//   DeleteObjects reports nothing undeleted, another bucket is 404 NoSuchBucket.
// Counters: GET /__null/stats gives {"requests", "body_bytes", "puts", "parts",
// "completes", "aborts", "refused"} summed over the workers (unsigned).
'use strict';

const cluster = require('cluster');
const crypto = require('crypto');
const http = require('http');
const os = require('os');

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const opts = {
  port: Number(arg('port', '0')),
  bucket: arg('bucket', 'test-bucket'),
  accessKey: arg('access-key', 'test-access-key'),
  secretKey: arg('secret-key', 'test-secret-key'),
  workers: Math.max(1, Number(arg('workers', String(Math.min(4, os.cpus().length))))),
  checkPayload: process.argv.includes('--check-payload'),
};

const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
const sha256hex = data => crypto.createHash('sha256').update(data).digest('hex');
const tag = (...parts) => hmac(opts.secretKey, parts.join('\n')).toString('hex');

function xmlEscape(s) {
  return s.replace(/[<>&'"]/g, c => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' })[c]);
}

function xmlUnescape(s) {
  return s.replace(/&(lt|gt|amp|apos|quot);/g, (m, e) => ({ lt: '<', gt: '>', amp: '&', apos: "'", quot: '"' })[e]);
}

function send(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

function sendXml(res, status, xml) {
  send(res, status, '<?xml version="1.0" encoding="UTF-8"?>\n' + xml, { 'Content-Type': 'application/xml' });
}

function sendError(res, status, code, message) {
  sendXml(res, status, `<Error><Code>${code}</Code><Message>${xmlEscape(message)}</Message></Error>`);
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

// null when the request's headers are signed with our keys, else [status, code, message].
function verifySignature(req) {
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request,\s*SignedHeaders=([^,]+),\s*Signature=([0-9a-f]{64})$/.exec(
    req.headers['authorization'] || '',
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
  const q = req.url.indexOf('?');
  const headerLines = names
    .map(n => {
      const v = req.headers[n];
      const value = Array.isArray(v) ? v.join(',') : v === undefined ? '' : String(v);
      return `${n}:${value.trim().replace(/\s+/g, ' ')}\n`;
    })
    .join('');
  const canonical = [
    req.method,
    q < 0 ? req.url : req.url.slice(0, q),
    canonicalQuery(q < 0 ? '' : req.url.slice(q + 1)),
    headerLines,
    signedHeaders,
    payloadHash,
  ].join('\n');
  const scope = `${date}/${region}/${service}/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256hex(canonical)].join('\n');
  let key = hmac('AWS4' + opts.secretKey, date);
  for (const part of [region, service, 'aws4_request']) key = hmac(key, part);
  const expected = hmac(key, toSign);
  const given = Buffer.from(signature, 'hex');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) {
    return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.'];
  }
  return null;
}

// Bucket and key of the request, from the Host (virtual-hosted) or the path.
function target(req, url) {
  const host = String(req.headers['host'] || '').replace(/:\d+$/, '');
  const path = decodeURIComponent(url.pathname);
  if (host.startsWith(opts.bucket + '.')) return { bucket: opts.bucket, key: path.slice(1) };
  const slash = path.indexOf('/', 1);
  return slash < 0 ? { bucket: path.slice(1), key: '' } : { bucket: path.slice(1, slash), key: path.slice(slash + 1) };
}

const uploadIdFor = (key, nonce) => `${nonce}.${tag('upload', key, nonce).slice(0, 32)}`;
const validUpload = (key, id) => {
  const dot = id.indexOf('.');
  return dot > 0 && uploadIdFor(key, id.slice(0, dot)) === id;
};
const partEtag = (id, n) => `"${tag('part', id, String(n)).slice(0, 32)}"`;

const COUNTERS = ['requests', 'body_bytes', 'puts', 'parts', 'completes', 'aborts', 'refused'];

function runWorker() {
  const stats = Object.fromEntries(COUNTERS.map(k => [k, 0]));
  const asked = new Map(); // stats request id -> answer
  // Counts go to the primary with every answer; the primary sums them.
  const flush = () => {
    if (Object.values(stats).some(v => v !== 0)) {
      process.send({ delta: { ...stats } });
      for (const k of COUNTERS) stats[k] = 0;
    }
  };
  process.on('message', msg => {
    if (msg.flush !== undefined) {
      flush();
      process.send({ flushed: msg.flush });
    } else if (msg.totals && asked.has(msg.id)) {
      asked.get(msg.id)(msg.totals);
      asked.delete(msg.id);
    }
  });

  function handle(req, res, body, hashOk) {
    const url = new URL(req.url, 'http://null');
    if (req.method === 'GET' && url.pathname === '/__null/stats') {
      flush();
      const id = crypto.randomBytes(8).toString('hex');
      asked.set(id, totals => send(res, 200, JSON.stringify(totals), { 'Content-Type': 'application/json' }));
      return process.send({ stats: id });
    }
    stats.requests += 1;
    const denial = verifySignature(req);
    if (denial) {
      stats.refused += 1;
      return sendError(res, ...denial);
    }
    if (!hashOk) {
      stats.refused += 1;
      return sendError(res, 400, 'XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match what was computed.');
    }
    const { bucket, key } = target(req, url);
    if (bucket !== opts.bucket) return sendError(res, 404, 'NoSuchBucket', 'The specified bucket does not exist');
    const q = url.searchParams;
    const uploadId = q.get('uploadId');

    if (key === '') {
      if (req.method === 'GET' && q.get('list-type') === '2') {
        return sendXml(
          res,
          200,
          `<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>${xmlEscape(bucket)}</Name>` +
            `<Prefix>${xmlEscape(q.get('prefix') || '')}</Prefix><KeyCount>0</KeyCount>` +
            `<MaxKeys>${Number(q.get('max-keys') || 1000)}</MaxKeys><IsTruncated>false</IsTruncated></ListBucketResult>`,
        );
      }
      if (req.method === 'POST' && q.has('delete')) {
        return sendXml(res, 200, '<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"></DeleteResult>');
      }
      if (req.method === 'HEAD') return send(res, 200, '');
      return sendError(res, 405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
    }
    if (req.method === 'POST' && q.has('uploads')) {
      const id = uploadIdFor(key, crypto.randomBytes(12).toString('hex'));
      return sendXml(
        res,
        200,
        `<InitiateMultipartUploadResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>${xmlEscape(bucket)}</Bucket>` +
          `<Key>${xmlEscape(key)}</Key><UploadId>${id}</UploadId></InitiateMultipartUploadResult>`,
      );
    }
    if (uploadId !== null) {
      if (!validUpload(key, uploadId)) return sendError(res, 404, 'NoSuchUpload', 'The specified upload does not exist.');
      if (req.method === 'PUT' && q.has('partNumber')) {
        const n = Number(q.get('partNumber'));
        if (!Number.isInteger(n) || n < 1 || n > 10000) {
          return sendError(res, 400, 'InvalidArgument', 'Part number must be an integer between 1 and 10000, inclusive');
        }
        stats.parts += 1;
        return send(res, 200, '', { ETag: partEtag(uploadId, n) });
      }
      if (req.method === 'POST') {
        const xml = body.toString('utf8');
        const parts = [...xml.matchAll(/<Part>\s*<PartNumber>(\d+)<\/PartNumber>\s*<ETag>([\s\S]*?)<\/ETag>\s*<\/Part>/g)];
        if (parts.length === 0) return sendError(res, 400, 'MalformedXML', 'The XML you provided was not well-formed.');
        let last = 0;
        for (const [, num, etag] of parts) {
          const n = Number(num);
          if (n <= last) return sendError(res, 400, 'InvalidPartOrder', 'The list of parts was not in ascending order.');
          if (xmlUnescape(etag) !== partEtag(uploadId, n)) {
            return sendError(res, 400, 'InvalidPart', 'One or more of the specified parts could not be found.');
          }
          last = n;
        }
        stats.completes += 1;
        return sendXml(
          res,
          200,
          `<CompleteMultipartUploadResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>${xmlEscape(bucket)}</Bucket>` +
            `<Key>${xmlEscape(key)}</Key><ETag>"${tag('object', uploadId).slice(0, 32)}-${parts.length}"</ETag></CompleteMultipartUploadResult>`,
        );
      }
      if (req.method === 'DELETE') {
        stats.aborts += 1;
        res.writeHead(204);
        return res.end();
      }
    }
    if (req.method === 'PUT') {
      stats.puts += 1;
      return send(res, 200, '', { ETag: `"${crypto.randomBytes(16).toString('hex')}"` });
    }
    if (req.method === 'GET' || req.method === 'HEAD') return sendError(res, 404, 'NoSuchKey', 'The specified key does not exist.');
    if (req.method === 'DELETE') {
      res.writeHead(204);
      return res.end();
    }
    return sendError(res, 405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
  }

  const server = http.createServer((req, res) => {
    const declared = req.headers['x-amz-content-sha256'] || '';
    const hash = opts.checkPayload && /^[0-9a-f]{64}$/.test(declared) ? crypto.createHash('sha256') : null;
    // Only a POST's body (a Complete's part list) is kept; everything else is counted and dropped.
    const keep = req.method === 'POST' ? [] : null;
    req.on('data', c => {
      stats.body_bytes += c.length;
      if (hash) hash.update(c);
      if (keep) keep.push(c);
    });
    req.on('end', () => handle(req, res, keep ? Buffer.concat(keep) : Buffer.alloc(0), !hash || hash.digest('hex') === declared));
  });
  server.keepAliveTimeout = 65000;
  setInterval(flush, 200).unref();
  // In a cluster every worker's listen on port 0 gets the same port.
  server.listen(opts.port, '127.0.0.1', () => process.send({ listening: server.address().port }));
}

function runPrimary() {
  const totals = Object.fromEntries(COUNTERS.map(k => [k, 0]));
  const workers = [];
  const pending = new Map(); // stats request id -> { asker, waiting: worker ids yet to flush }
  let ready = 0;
  let stopping = false;
  const answer = id => {
    const p = pending.get(id);
    if (p && p.waiting.size === 0) {
      pending.delete(id);
      p.asker.send({ id, totals });
    }
  };
  for (let i = 0; i < opts.workers; ++i) {
    const w = cluster.fork();
    workers.push(w);
    w.on('message', msg => {
      if (msg.delta) {
        for (const k of COUNTERS) totals[k] += msg.delta[k] || 0;
      } else if (msg.flushed !== undefined) {
        const p = pending.get(msg.flushed);
        if (p) p.waiting.delete(w.id);
        answer(msg.flushed);
      } else if (msg.stats) {
        // The totals go out once every other worker has sent what it counted so far.
        const others = workers.filter(x => x !== w);
        pending.set(msg.stats, { asker: w, waiting: new Set(others.map(x => x.id)) });
        for (const o of others) o.send({ flush: msg.stats });
        answer(msg.stats);
      } else if (msg.listening !== undefined) {
        ready += 1;
        if (ready === opts.workers) process.stdout.write(JSON.stringify({ port: msg.listening }) + '\n');
      }
    });
    w.on('exit', (code, signal) => {
      if (stopping) return;
      process.stderr.write(`null s3: a worker exited (${signal || code})\n`);
      stop(1);
    });
  }
  const stop = code => {
    stopping = true;
    for (const w of workers) w.process.kill('SIGTERM');
    process.exit(code);
  };
  process.on('SIGTERM', () => stop(0));
  process.on('SIGINT', () => stop(0));
}

if (cluster.isPrimary) {
  cluster.schedulingPolicy = cluster.SCHED_RR;
  runPrimary();
} else {
  runWorker();
}
