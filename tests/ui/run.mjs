// Runs the page's browser tests with Node's test runner. Exits 77 (reported by ctest as skipped) when the
// browser driver has not been installed with `npm ci` in this folder.
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SKIP = 77;

if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core', 'package.json'))) {
  console.log(
      `SKIP: playwright-core is not installed; run "npm ci" in ${here} (scripts/setup does) to run the page tests`);
  process.exit(SKIP);
}

const files = fs.readdirSync(here).filter((name) => name.endsWith('.test.mjs')).sort();
// One file at a time: each starts its own Chromium, and the machine has two cores.
const result =
    spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], {cwd: here, stdio: 'inherit'});
if (result.error) {
  console.error(result.error.message);
  process.exit(1);
}
process.exit(result.status ?? 1);
