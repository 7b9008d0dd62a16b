// Runs one fixed list of commands through velk-invoke on this machine and
// through velk-invoke.exe under wine, each in a fresh profile of its own, and
// compares every answer after the differences that the platform explains have
// been normalised (the table below). Any other difference fails.
//
//   node scripts/windows-invoke-compare.mjs LINUX_INVOKE WINDOWS_INVOKE_EXE WORK_DIR
//
// WINEPREFIX (a prepared prefix) and the wine loader (VELK_WINE, default
// /usr/lib/wine/wine64) come from the environment. Prints one line per call
// and "N passed, N failed" at the end; exit status 1 when any failed.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, writeFileSync, readFileSync, chmodSync, existsSync } from 'node:fs';
import { join } from 'node:path';

const [linuxInvoke, windowsInvoke, work] = process.argv.slice(2);
if (!linuxInvoke || !windowsInvoke || !work) {
  console.error('usage: windows-invoke-compare.mjs LINUX_INVOKE WINDOWS_INVOKE_EXE WORK_DIR');
  process.exit(2);
}
const wine = process.env.VELK_WINE || '/usr/lib/wine/wine64';

// EICAR, written at run time from two halves.
const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$' + 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';
// File names with characters beyond ASCII (two and three UTF-8 bytes): the
// programs take UTF-8 text and must name these files, not their bytes.
const WIDE_EICAR = '\u00e9\u20ac-eicar.com';
const WIDE_KEEP = 'Jos\u00e9-\u20ac.txt';
const ONE_RULE = 'rule velk_compare_marker { strings: $a = "velk-compare-marker" condition: $a }\n';

// The Windows spelling of a path of this machine, as wine shows it.
const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');

// One side's folders: the program beside a one-rule rules folder (the rules
// folder is found beside the program), a profile and a folder of files.
function prepare(side, program) {
  const root = join(work, side);
  const bin = join(root, 'bin');
  mkdirSync(join(bin, 'yara-rules'), { recursive: true });
  const name = side === 'windows' ? 'velk-invoke.exe' : 'velk-invoke';
  copyFileSync(program, join(bin, name));
  chmodSync(join(bin, name), 0o755);
  writeFileSync(join(bin, 'yara-rules', 'one.yar'), ONE_RULE);
  for (const d of ['local', 'roaming', 'home', 'temp', 'files']) mkdirSync(join(root, d), { recursive: true });
  writeFileSync(join(root, 'files', 'eicar.com'), EICAR);
  writeFileSync(join(root, 'files', 'keep.txt'), 'nothing to see here\n');
  writeFileSync(join(root, 'files', WIDE_EICAR), EICAR);
  writeFileSync(join(root, 'files', WIDE_KEEP), 'nothing to see here either\n');
  return { root, program: join(bin, name) };
}

// ---- The normalisation table: every difference the platform explains. ----
// Each row: what it is, and the rewrite applied to both sides' answers.
// Anything not covered here must be equal byte for byte.
function normalisers(linuxRoot, windowsRoot) {
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const winRootJson = JSON.stringify(winPath(windowsRoot)).slice(1, -1);  // backslashes doubled, as in JSON
  return [
    // 1. Path spelling. The run folder of each side (Z:\... with "\" under
    //    wine, /... here) is "<run>". Wine gives every process the profile
    //    folders of its prefix whatever the environment says
    //    (C:\users\NAME\AppData\Local, ...\Roaming, C:\users\NAME\Temp),
    //    so those stand for this side's local, roaming and temp folders. The
    //    separators of the rest of such a path are "/".
    { what: 'the run and profile folders and their separators',
      apply: (t) => {
        const tail = '((?:\\\\\\\\[^"\\\\\\s]*)*)';
        const slashes = (rest) => rest.replaceAll('\\\\', '/');
        return t
          .replace(new RegExp(esc(winRootJson) + tail, 'g'), (_, rest) => '<run>' + slashes(rest))
          .replace(new RegExp('C:\\\\\\\\users\\\\\\\\[^"\\\\]+\\\\\\\\(AppData\\\\\\\\Local|AppData\\\\\\\\Roaming|Temp)' + tail, 'g'),
                   (_, which, rest) => '<run>/' + { 'AppData\\\\Local': 'local', 'AppData\\\\Roaming': 'roaming', Temp: 'temp' }[which] + slashes(rest))
          .replace(new RegExp(esc(linuxRoot), 'g'), '<run>');
      } },
    // 2. platform_host describes each build's own system (its label, os and
    //    detail); the os is checked on its own below.
    { what: "platform_host's own values",
      apply: (t, call) => call !== 'platform_host' ? t : t
        .replace(/"(label|os|detail)":"[^"]*"/g, '"$1":<own>') },
    // 3. A quarantined file's permissions are kept the system's way: a POSIX
    //    mode on Linux, a security descriptor (SDDL) on Windows.
    { what: 'the permissions kept with a quarantined file',
      apply: (t) => t.replace(/"(originalMode|originalSddl)":\s*("[^"]*"|\d+|null)/g, '"$1":<perm>') },
    // 4. Times and fresh identifiers (made from the time and the process id)
    //    differ from run to run on any system.
    { what: 'times and fresh identifiers',
      apply: (t) => t
        .replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)/g, '<time>')
        .replace(/opt-[0-9A-Za-z_-]+/g, 'opt-<id>')
        .replace(/\b(le|cmp)-\d+-\d+/g, '$1-<id>')
        .replace(/"(durationMs|elapsedMs|scannedAt|checkedAt|createdAt|movedAt|restoredAt)":\s*("[^"]*"|\d+)/g, '"$1":<t>') },
  ];
}

// One velk-invoke in "-" mode: a line in, an answer line out.
class Session {
  constructor(cmd, args, env) {
    this.child = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.buf = '';
    this.waiters = [];
    this.stderr = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (d) => {
      this.buf += d;
      let nl;
      while ((nl = this.buf.indexOf('\n')) >= 0) {
        const line = this.buf.slice(0, nl).replace(/\r$/, '');
        this.buf = this.buf.slice(nl + 1);
        const w = this.waiters.shift();
        if (w) w.resolve(line);
      }
    });
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.child.on('exit', () => { for (const w of this.waiters.splice(0)) w.reject(new Error('velk-invoke ended: ' + this.stderr)); });
  }
  call(name, args) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${name}: no answer within 120 s`)), 120000);
      this.waiters.push({ resolve: (l) => { clearTimeout(timer); resolve(l); }, reject });
      this.child.stdin.write(`${name} ${JSON.stringify(args)}\n`);
    });
  }
  end() { this.child.stdin.end(); }
}

function profileEnv(root, windows) {
  const p = (d) => windows ? winPath(join(root, d)) : join(root, d);
  const env = { ...process.env, LOCALAPPDATA: p('local'), APPDATA: p('roaming'), USERPROFILE: p('home'),
                TEMP: p('temp'), TMP: p('temp'), VELK_RESIDENT_DISABLE: '1', VELK_DEFINITION_SYNC: '0' };
  if (!windows) Object.assign(env, { HOME: join(root, 'home'), TMPDIR: join(root, 'temp'),
                                     XDG_RUNTIME_DIR: join(root, 'temp'), XDG_DATA_HOME: join(root, 'local'),
                                     XDG_CONFIG_HOME: join(root, 'roaming') });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// The calls, in order; each gets the side's root to spell its paths and the
// answers so far, by key (the call's name unless it says otherwise).
const file = (side, root, name) => side.windows ? winPath(join(root, 'files', name)) : join(root, 'files', name);
const calls = [
  { name: 'platform_host', args: () => ({}) },
  { name: 'threat_engine_status', args: () => ({}) },
  { name: 'av_evaluate_file', args: (s) => ({ path: file(s, s.root, 'eicar.com') }) },
  { name: 'scan_ext_settings_read', args: () => ({}) },
  { name: 'dravik_status', args: () => ({}) },
  { name: 'security_finding_store_load', args: () => ({}) },
  { name: 'backup_assurance_set_threshold', args: () => ({ hours: 0 }) },
  { name: 'peripheral_verifier_catalogue', args: () => ({}) },
  { name: 'quarantine_move', args: (s) => ({ paths: [file(s, s.root, 'keep.txt')], module: 'compare', reason: 'cross-platform check' }) },
  { name: 'quarantine_list_batches', args: () => ({}) },
  { name: 'quarantine_restore', args: (s, answers) => ({ batchId: batchIdOf(answers.quarantine_move) }) },
  { name: 'av_evaluate_file', key: 'av_evaluate_file_wide', args: (s) => ({ path: file(s, s.root, WIDE_EICAR) }) },
  { name: 'quarantine_move', key: 'quarantine_move_wide',
    args: (s) => ({ paths: [file(s, s.root, WIDE_KEEP)], module: 'compare', reason: 'cross-platform check' }) },
  { name: 'quarantine_restore', key: 'quarantine_restore_wide',
    args: (s, answers) => ({ batchId: batchIdOf(answers.quarantine_move_wide) }) },
  { name: 'optimize_insights', args: () => ({}) },
  { name: 'optimize_run', args: () => ({ actionId: 'spotlight' }) },
];
function batchIdOf(answer) {
  const m = /"batchId":\s*"([^"]+)"/.exec(answer || '');
  return m ? m[1] : '';
}

const sides = {
  linux: { windows: false, ...prepare('linux', linuxInvoke) },
  windows: { windows: true, ...prepare('windows', windowsInvoke) },
};
const linux = new Session(sides.linux.program, ['-'], profileEnv(sides.linux.root, false));
const windows = new Session(wine, [sides.windows.program, '-'], profileEnv(sides.windows.root, true));
const answers = { linux: {}, windows: {} };
const table = normalisers(sides.linux.root, sides.windows.root);
let passed = 0, failed = 0;
const facts = [];
try {
  for (const c of calls) {
    const [l, w] = await Promise.all([
      linux.call(c.name, c.args(sides.linux, answers.linux)),
      windows.call(c.name, c.args(sides.windows, answers.windows)),
    ]);
    const key = c.key || c.name;
    answers.linux[key] = l;
    answers.windows[key] = w;
    const norm = (t) => table.reduce((acc, row) => row.apply(acc, c.name), t);
    const nl = norm(l), nw = norm(w);
    if (nl === nw) {
      passed++;
      console.log(`ok   ${key}`);
    } else {
      failed++;
      console.log(`FAIL ${key}\n  linux:   ${nl}\n  windows: ${nw}`);
    }
  }
} catch (e) {
  failed++;
  console.log(`FAIL ${e.message}`);
}
linux.end();
windows.end();
await Promise.all([linux, windows].map((s) => new Promise((r) => {
  if (s.child.exitCode !== null || s.child.signalCode !== null) r(); else s.child.on('close', r);
})));

// What the Windows build must say on its own, whatever Linux says.
const expect = (what, ok) => { if (ok) passed++; else { failed++; facts.push(what); } console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`); };
const w = answers.windows;
expect('platform_host reports windows', /"os":"windows"/.test(w.platform_host || ''));
expect('av_evaluate_file blocks EICAR by its digest', /"decision":"block","reason":"KnownMaliciousHash"/.test(w.av_evaluate_file || ''));
expect('threat_engine_status compiles the one-rule folder', /"rulesCompiled":true,"ruleCount":1\b/.test(w.threat_engine_status || ''));
const restored = join(sides.windows.root, 'files', 'keep.txt');
expect('the restore put the file back', existsSync(restored) && readFileSync(restored, 'utf8') === 'nothing to see here\n');
expect('av_evaluate_file blocks EICAR in a file with a non-ASCII name',
       /"decision":"block","reason":"KnownMaliciousHash"/.test(w.av_evaluate_file_wide || ''));
const restoredWide = join(sides.windows.root, 'files', WIDE_KEEP);
expect('the restore put the file with a non-ASCII name back',
       existsSync(restoredWide) && readFileSync(restoredWide, 'utf8') === 'nothing to see here either\n');
if (failed) {
  for (const [side, session] of [['linux', linux], ['windows', windows]]) {
    if (session.stderr.trim()) console.log(`${side} standard error:\n` + session.stderr.trim().split('\n').map((l) => '  ' + l).join('\n'));
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
