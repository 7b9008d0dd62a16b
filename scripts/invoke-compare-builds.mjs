// Runs one fixed set of calls through two builds of velk-invoke (before and
// after a change to the dispatcher or the command registrations), each in a
// fresh profile of its own, and compares the answers byte for byte once the
// profile folder is spelt "<run>" and ISO times "<time>". The calls, all from src/lib/commands.table:
//   - every command with arguments, given no arguments, and given each of its
//     arguments with a value of the wrong JSON type after plain values for
//     the ones before it (decoding stops there: no command body runs);
//   - an unknown command name;
//   - the read-only commands without arguments (names ending in _status,
//     _read, _get, _list, _overview, _catalogue, _load);
//   - a few calls on fixture files.
// A call is compared only when the first build gives the same answer twice
// (answers that carry the time or a fresh id are left out).
//
//   node scripts/invoke-compare-builds.mjs BEFORE_INVOKE AFTER_INVOKE WORK_DIR
//
// Prints each differing call and "N same, N different" at the end; exit
// status 1 when any differ.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const [before, after, work] = process.argv.slice(2);
if (!before || !after || !work) {
  console.error('usage: invoke-compare-builds.mjs BEFORE_INVOKE AFTER_INVOKE WORK_DIR');
  process.exit(2);
}
const tablePath = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'lib', 'commands.table');

// name -> [{key, required, type}] for every command line of the table.
function readTable() {
  const commands = [];
  for (const raw of readFileSync(tablePath, 'utf8').split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    const m = /^(\S+)\s.*?(?:\((.*)\))?$/.exec(line);
    const args = [];
    for (const a of (m[2] || '').split(',').map((s) => s.trim()).filter(Boolean)) {
      const am = /^([A-Za-z0-9]+)(\?)?\s*:\s*([A-Za-z0-9_<>]+)/.exec(a);
      if (am) args.push({ key: am[1], required: am[2] !== '?', type: am[3] });
    }
    commands.push({ name: m[1], args });
  }
  return commands;
}

// A JSON value that a value of `type` cannot be decoded from.
function wrongValue(type) {
  const nullable = /^nullable<(.+)>$/.exec(type);
  if (nullable) return wrongValue(nullable[1]);
  if (type === 'json') return undefined;
  if (type === 'string' || /^[A-Z]/.test(type)) return 7;
  return 'x';
}

// A plausible value of `type` (records and enumerations may still refuse it).
function plainValue(type) {
  if (/^(list)</.test(type)) return [];
  if (/^(map)</.test(type) || /^[A-Z]/.test(type)) return {};
  if (/^nullable</.test(type) || type === 'json') return null;
  if (type === 'string') return 'x';
  if (type === 'bool') return false;
  return 0;
}

const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$' + 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';

function prepare(side) {
  const root = join(work, side);
  rmSync(root, { recursive: true, force: true });
  for (const d of ['local', 'roaming', 'home', 'temp', 'files']) mkdirSync(join(root, d), { recursive: true });
  writeFileSync(join(root, 'files', 'eicar.com'), EICAR);
  writeFileSync(join(root, 'files', 'keep.txt'), 'nothing to see here\n');
  return root;
}

function profileEnv(root) {
  const env = { ...process.env, HOME: join(root, 'home'), TMPDIR: join(root, 'temp'),
                XDG_RUNTIME_DIR: join(root, 'temp'), XDG_DATA_HOME: join(root, 'local'),
                XDG_CONFIG_HOME: join(root, 'roaming'), VELK_RESIDENT_DISABLE: '1', VELK_DEFINITION_SYNC: '0' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// One velk-invoke in "-" mode: a line in, an answer line out.
class Session {
  constructor(program, root) {
    this.child = spawn(program, ['-'], { cwd: join(root, 'home'), env: profileEnv(root), stdio: ['pipe', 'pipe', 'pipe'] });
    this.buf = '';
    this.waiters = [];
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (d) => {
      this.buf += d;
      let nl;
      while ((nl = this.buf.indexOf('\n')) >= 0) {
        const line = this.buf.slice(0, nl);
        this.buf = this.buf.slice(nl + 1);
        this.waiters.shift()?.resolve(line);
      }
    });
    this.child.stderr.resume();
    this.child.on('exit', () => { for (const w of this.waiters.splice(0)) w.reject(new Error('velk-invoke ended')); });
  }
  call(name, args) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${name}: no answer within 120 s`)), 120000);
      this.waiters.push({ resolve: (l) => { clearTimeout(timer); resolve(l); }, reject });
      this.child.stdin.write(`${name} ${JSON.stringify(args)}\n`);
    });
  }
  async end() {
    this.child.stdin.end();
    if (this.child.exitCode === null && this.child.signalCode === null) await new Promise((r) => this.child.on('close', r));
  }
}

const READ_ONLY = /_(status|read|get|list|overview|catalogue|load)$/;
const commands = readTable();
const calls = [{ name: 'no_such_command', args: () => ({}) }];
for (const c of commands) {
  if (c.args.some((a) => a.required)) calls.push({ name: c.name, args: () => ({}) });
  // Each argument wrong after the ones before it given plain values, so that
  // decoding reaches it.
  c.args.forEach((a, i) => {
    const wrong = wrongValue(a.type);
    if (wrong === undefined) return;
    const given = Object.fromEntries(c.args.slice(0, i).map((b) => [b.key, plainValue(b.type)]));
    calls.push({ name: c.name, args: () => ({ ...given, [a.key]: wrong }) });
  });
  if (c.args.length === 0 && READ_ONLY.test(c.name)) calls.push({ name: c.name, args: () => ({}) });
}
const file = (root, name) => join(root, 'files', name);
calls.push(
  { name: 'av_evaluate_file', args: (root) => ({ path: file(root, 'eicar.com') }) },
  { name: 'av_evaluate_file', args: (root) => ({ path: file(root, 'keep.txt') }) },
  { name: 'av_evaluate_file', args: (root) => ({ path: file(root, 'missing.txt') }) },
  { name: 'vantrel_controlled_scan', args: (root) => ({ path: file(root, 'eicar.com') }) },
  { name: 'quarantine_plan', args: (root) => ({ paths: [file(root, 'keep.txt')], reason: 'compare' }) },
  { name: 'backup_assurance_set_threshold', args: () => ({ hours: 0 }) },
);

// The profile folder as "<run>" and the clock's times as "<time>".
function normalise(answer, root) {
  return answer.split(root).join('<run>').replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)?/g, '<time>');
}

async function run(program, side) {
  const root = prepare(side);
  const session = new Session(program, root);
  const answers = [];
  for (const c of calls) {
    const args = c.args(root);
    let answer;
    try {
      answer = await session.call(c.name, args);
    } catch (e) {
      answer = `(no answer: ${e.message})`;
    }
    answers.push({ call: `${c.name} ${JSON.stringify(c.args('<run>'))}`, answer: normalise(answer, root) });
  }
  await session.end();
  return answers;
}

const first = await run(before, 'before');
const again = await run(before, 'before-again');
const next = await run(after, 'after');
let same = 0, different = 0, unsteady = 0;
for (let i = 0; i < first.length; i++) {
  if (first[i].answer !== again[i].answer) {
    unsteady++;
    continue;
  }
  if (first[i].answer === next[i].answer) {
    same++;
  } else {
    different++;
    console.log(`DIFF ${first[i].call}\n  before: ${first[i].answer}\n  after:  ${next[i].answer}`);
  }
}
console.log(`${same} same, ${different} different (${unsteady} left out: the first build answered them differently twice)`);
process.exit(different ? 1 : 0);
