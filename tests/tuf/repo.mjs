// Builds an update repository from a plan, with @tufjs/models doing the metadata and signing.
//
//   node repo.mjs <plan.json> <out dir>
//
// Writes <out dir>/repo (served as the repository: metadata at its top, target files under
// targets/) and <out dir>/keys.json (each key's public form and key ID, for the client under
// test). Keys are made afresh by every run unless <out dir>/private.json already holds them, so
// that a plan built again over the same directory (a later state of the same repository) keeps
// its keys.
//
// The plan (JSON):
//   keys: {name: "ed25519" | "ecdsa" | "rsa" | {same_as: name, form: "upper" | "pem" | "alias"}}
//         the object form is another text of a key made under another name, with its own key
//         ID: upper-case hexadecimal, PEM, or the key type written "ecdsa-sha2-nistp256"
//   consistent_snapshot: bool
//   roots: [{version, expires, roles: {root|timestamp|snapshot|targets: {keys: [name], threshold}},
//            signers: [name], file_version (published as <file_version>.root.json instead)}]
//           every root is published as <version>.root.json, the last also as root.json
//   targets: {version, expires, signers, files: [{name, content, custom, served (bytes served in
//             place of content, which the metadata describes), hashes (listed in place of the
//             content's own, by algorithm; files are still published under the real ones)}]}
//   snapshot: {version, expires, signers, targets_version (listed instead of targets' own)}
//   timestamp: {version, expires, signers, snapshot_version (listed instead of snapshot's own)}
// `expires` is a number of seconds from now, negative for metadata already expired.
import { canonicalize } from '@tufjs/canonical-json';
import models from '@tufjs/models';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const { Metadata, MetaFile, Root, Signature, Snapshot, TargetFile, Targets, Timestamp } = models;

const [planFile, outDir] = process.argv.slice(2);
const plan = JSON.parse(fs.readFileSync(planFile, 'utf8'));
const repoDir = path.join(outDir, 'repo');
fs.rmSync(repoDir, { recursive: true, force: true });
fs.mkdirSync(path.join(repoDir, 'targets'), { recursive: true });

const SCHEMES = { ed25519: 'ed25519', ecdsa: 'ecdsa-sha2-nistp256', rsa: 'rsassa-pss-sha256' };

function makeKey(type) {
  if (type === 'ed25519') return crypto.generateKeyPairSync('ed25519');
  if (type === 'ecdsa') return crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  if (type === 'rsa') return crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  throw new Error(`unknown key type ${type}`);
}

function publicValue(type, publicKey) {
  if (type === 'ed25519') {
    return Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  }
  return publicKey.export({ format: 'pem', type: 'spki' });
}

const privateFile = path.join(outDir, 'private.json');
const stored = fs.existsSync(privateFile) ? JSON.parse(fs.readFileSync(privateFile, 'utf8')) : {};
const keys = {};
for (const [name, type] of Object.entries(plan.keys)) {
  if (typeof type === 'object') continue;
  let pair;
  if (stored[name] && stored[name].type === type) {
    const privateKey = crypto.createPrivateKey(stored[name].pem);
    pair = { privateKey, publicKey: crypto.createPublicKey(privateKey) };
  } else {
    pair = makeKey(type);
  }
  const form = { keytype: type, scheme: SCHEMES[type], keyval: { public: publicValue(type, pair.publicKey) } };
  const keyID = crypto.createHash('sha256').update(canonicalize(form)).digest('hex');
  keys[name] = {
    type,
    pair,
    keyID,
    form,
  };
}
for (const [name, spec] of Object.entries(plan.keys)) {
  if (typeof spec !== 'object') continue;
  const base = keys[spec.same_as];
  const form = structuredClone(base.form);
  if (spec.form === 'upper') form.keyval.public = form.keyval.public.toUpperCase();
  else if (spec.form === 'pem') form.keyval.public = base.pair.publicKey.export({ format: 'pem', type: 'spki' });
  else if (spec.form === 'alias') form.keytype = 'ecdsa-sha2-nistp256';
  else throw new Error(`unknown key form ${spec.form}`);
  const keyID = crypto.createHash('sha256').update(canonicalize(form)).digest('hex');
  keys[name] = { type: base.type, pair: base.pair, keyID, form, alias: true };
}
fs.writeFileSync(
  privateFile,
  JSON.stringify(Object.fromEntries(Object.entries(keys).filter(([, k]) => !k.alias).map(([n, k]) => [
    n, { type: k.type, pem: k.pair.privateKey.export({ format: 'pem', type: 'pkcs8' }) }]))),
);
fs.writeFileSync(
  path.join(outDir, 'keys.json'),
  JSON.stringify(Object.fromEntries(Object.entries(keys).map(([n, k]) => [n, { ...k.form, keyid: k.keyID }]))),
);

function expiry(seconds) {
  const d = new Date(Date.now() + seconds * 1000);
  return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function signer(name) {
  const k = keys[name];
  return (data) => {
    let sig;
    if (k.type === 'ed25519') sig = crypto.sign(null, data, k.pair.privateKey);
    else if (k.type === 'ecdsa') sig = crypto.sign('sha256', data, k.pair.privateKey);
    else {
      sig = crypto.sign('sha256', data, {
        key: k.pair.privateKey,
        padding: crypto.constants.RSA_PKCS1_PSS_PADDING,
        saltLength: crypto.constants.RSA_PSS_SALTLEN_DIGEST,
      });
    }
    return new Signature({ keyID: k.keyID, sig: sig.toString('hex') });
  };
}

function write(name, metadata, signers) {
  for (const s of signers) metadata.sign(signer(s));
  const bytes = Buffer.from(JSON.stringify(metadata.toJSON(), null, 1));
  fs.writeFileSync(path.join(repoDir, name), bytes);
  return bytes;
}

const consistent = plan.consistent_snapshot ?? false;

// Root versions.
plan.roots.forEach((r, i) => {
  const rootKeys = {};
  const roles = {};
  for (const [role, spec] of Object.entries(r.roles)) {
    for (const n of spec.keys) rootKeys[keys[n].keyID] = keys[n].form;
    roles[role] = { keyids: spec.keys.map((n) => keys[n].keyID), threshold: spec.threshold ?? 1 };
  }
  const root = Root.fromJSON({
    _type: 'root',
    spec_version: '1.0.31',
    version: r.version,
    expires: expiry(r.expires ?? 86400),
    keys: rootKeys,
    roles,
    consistent_snapshot: consistent,
  });
  const bytes = write(`${r.file_version ?? r.version}.root.json`, new Metadata(root), r.signers);
  if (i === plan.roots.length - 1) fs.writeFileSync(path.join(repoDir, 'root.json'), bytes);
});

// Targets and their files.
const t = plan.targets;
const targets = new Targets({ version: t.version, expires: expiry(t.expires ?? 86400) });
for (const f of t.files ?? []) {
  const content = Buffer.from(f.content);
  const hashes = {
    sha256: crypto.createHash('sha256').update(content).digest('hex'),
    sha512: crypto.createHash('sha512').update(content).digest('hex'),
  };
  const unrecognizedFields = f.custom === undefined ? {} : { custom: f.custom };
  const listed = { ...hashes, ...(f.hashes ?? {}) };
  targets.addTarget(new TargetFile({ path: f.name, length: content.length, hashes: listed, unrecognizedFields }));
  const served = f.served === undefined ? content : Buffer.from(f.served);
  const dir = path.join(repoDir, 'targets', path.dirname(f.name));
  fs.mkdirSync(dir, { recursive: true });
  const base = path.basename(f.name);
  if (consistent) {
    for (const h of Object.values(hashes)) fs.writeFileSync(path.join(dir, `${h}.${base}`), served);
  } else {
    fs.writeFileSync(path.join(dir, base), served);
  }
}
const targetsBytes = write(consistent ? `${t.version}.targets.json` : 'targets.json', new Metadata(targets), t.signers);

// Snapshot.
const s = plan.snapshot;
const snapshot = new Snapshot({
  version: s.version,
  expires: expiry(s.expires ?? 86400),
  meta: {
    'targets.json': new MetaFile({
      version: s.targets_version ?? t.version,
      length: targetsBytes.length,
      hashes: { sha256: crypto.createHash('sha256').update(targetsBytes).digest('hex') },
    }),
  },
});
const snapshotBytes = write(consistent ? `${s.version}.snapshot.json` : 'snapshot.json', new Metadata(snapshot), s.signers);

// Timestamp.
const ts = plan.timestamp;
const timestamp = new Timestamp({
  version: ts.version,
  expires: expiry(ts.expires ?? 86400),
  snapshotMeta: new MetaFile({
    version: ts.snapshot_version ?? s.version,
    length: snapshotBytes.length,
    hashes: { sha256: crypto.createHash('sha256').update(snapshotBytes).digest('hex') },
  }),
});
write('timestamp.json', new Metadata(timestamp), ts.signers);
