// Reads an update repository with the tuf-js client and prints its verdict as one JSON line:
// {"ok": true, "targets": {name: custom}} or {"ok": false, "error": "..."}.
//
//   node client.mjs <base URL> <trusted root file> <work dir> [target name]
//
// With a target name it also downloads that target, so that a bad file fails here too.
import { Updater } from 'tuf-js';
import fs from 'node:fs';
import path from 'node:path';

const [baseUrl, rootFile, workDir, targetName] = process.argv.slice(2);
const metadataDir = path.join(workDir, 'metadata');
const targetDir = path.join(workDir, 'targets');
fs.rmSync(workDir, { recursive: true, force: true });
fs.mkdirSync(metadataDir, { recursive: true });
fs.mkdirSync(targetDir, { recursive: true });
fs.copyFileSync(rootFile, path.join(metadataDir, 'root.json'));

try {
  const updater = new Updater({
    metadataBaseUrl: baseUrl,
    targetBaseUrl: `${baseUrl}/targets`,
    metadataDir,
    targetDir,
    config: { fetchRetries: 0, fetchTimeout: 20000 },
  });
  await updater.refresh();
  const targets = {};
  const list = updater.trustedSet.targets.signed.targets;
  for (const [name, file] of Object.entries(list)) targets[name] = file.custom ?? null;
  if (targetName) {
    const info = await updater.getTargetInfo(targetName);
    if (!info) throw new Error(`no target ${targetName}`);
    await updater.downloadTarget(info, path.join(targetDir, 'download'));
  }
  console.log(JSON.stringify({ ok: true, targets }));
} catch (e) {
  console.log(JSON.stringify({ ok: false, error: String(e && e.message ? e.message : e) }));
}
