// The record check's own cases: the faults it finds between a declared interface and the Core
// record it stands for, over a small record set of its own, and how it reads declarations.
import { describe, expect, it } from 'vitest';
import { checkTypes, declarations, records, type Records } from './records_check';

// A small record set for the faults below, in the form records.json has.
const sample: Records = {
  Take: {
    name: 'Take',
    otherKeys: false,
    fields: [
      { key: 'id', absent: false, null: false, kind: 'string' },
      { key: 'parentId', absent: true, null: false, kind: 'string' },
      { key: 'engine', absent: false, null: true, kind: 'string' },
      { key: 'mode', absent: false, null: false, kind: 'string', tags: ['fast', 'slow'] },
      { key: 'gain', absent: true, null: true, kind: 'number' },
      { key: 'tags', absent: false, null: false, kind: 'array', element: { kind: 'string' } },
      {
        key: 'holes',
        absent: false,
        null: false,
        kind: 'array',
        element: { null: true, kind: 'number' },
      },
      { key: 'state', absent: true, null: false, kind: 'object', name: 'State' },
      {
        key: 'extra',
        absent: false,
        null: false,
        kind: 'object',
        name: 'map',
        value: { kind: 'unknown' },
      },
      { key: 'request', absent: false, null: false, kind: 'unknown' },
    ],
  },
  State: {
    name: 'State',
    otherKeys: true,
    fields: [
      { key: 'status', absent: false, null: false, kind: 'string', tags: ['queued', 'done'] },
      { key: 'progress', absent: false, null: false, kind: 'number' },
    ],
  },
};

const faultsOf = (source: string) => checkTypes(source, sample);

describe('the record check', () => {
  it('accepts a declaration that fits', () => {
    expect(
      faultsOf(`
        type Mode = 'fast' | 'slow';
        export interface State { status: 'queued' | 'done' | string; progress: number }
        export interface Take {
          id: string;
          parentId?: string;
          engine: string | null;
          mode: Mode;
          gain?: number | null;
          tags: string[];
          holes: Array<number | null>;
          state?: State;
          extra: Record<string, unknown>;
          request: { kind: string };
        }
        export interface Unrelated { anything: boolean }`),
    ).toEqual([]);
  });

  it('flags a member declared required that the Core may leave out', () => {
    expect(faultsOf('interface Take { parentId: string }')).toEqual([
      'Take.parentId: the Core may leave it out, so it must be optional ("parentId?")',
    ]);
    // The same fault in a real record of the Core.
    const folder = 'interface LibraryFolder { id: string; parentId: string }';
    expect(checkTypes(folder, records)).toEqual([
      'LibraryFolder.parentId: the Core may leave it out, so it must be optional ("parentId?")',
    ]);
  });

  it('flags a member that does not allow the null the Core may write', () => {
    expect(faultsOf('interface Take { engine: string; gain?: number }')).toEqual([
      'Take.engine: the Core may write null, so its type must allow null',
      'Take.gain: the Core may write null, so its type must allow null',
    ]);
    expect(faultsOf('interface Take { holes: number[] }')).toEqual([
      'Take.holes: the Core may write null elements, so the element type must allow null',
    ]);
  });

  it('flags a member the Core does not write', () => {
    expect(faultsOf('interface Take { title: string }')).toEqual(['Take.title: the Core\'s Take has no member "title"']);
    // A record that keeps unknown members may carry one, but need not.
    expect(faultsOf('interface State { note?: string; done: boolean }')).toEqual([
      'State.done: the Core\'s State has no member "done"',
    ]);
  });

  it('flags kinds that disagree', () => {
    const take = 'interface Take { id: number; tags: number[]; state?: string; extra: string[] }';
    expect(faultsOf(take)).toEqual([
      'Take.id: declared as number ("number"), the Core writes string',
      'Take.tags[]: declared as number ("number"), the Core writes string',
      'Take.state: declared as string ("string"), the Core writes object',
      'Take.extra: declared as array ("string[]"), the Core writes object',
    ]);
  });

  it('holds inline object types and local interfaces against the nested record', () => {
    const take = 'interface Take { state?: { status: string; progress: string; done: boolean } }';
    expect(faultsOf(take)).toEqual([
      'Take.state.progress: declared as string ("string"), the Core writes number',
      'Take.state.done: the Core\'s State has no member "done"',
    ]);
    expect(faultsOf('interface Other { a: string } interface Take { state?: Other }')).toEqual([
      'Take.state: declared as Other, the Core writes record State',
    ]);
  });

  it('flags a closed literal union that leaves out a tag the Core writes', () => {
    expect(faultsOf("type Mode = 'fast'; interface Take { mode: Mode }")).toEqual([
      'Take.mode: the Core may write "slow", which the declared literals leave out',
    ]);
    expect(faultsOf("interface Take { mode: 'fast' | string }")).toEqual([]);
  });

  it('finds a record declared twice, by interface or by type alias', () => {
    const sources = {
      'a.ts': 'export interface Take { id: string }',
      'b.ts': "export type Take = Pick<Other, 'id'>; interface Unrelated { id: string }",
      'c.ts': 'export interface State { status: string; progress: number }',
    };
    expect([...declarations(sources, sample)]).toEqual([
      ['Take', ['a.ts', 'b.ts']],
      ['State', ['c.ts']],
    ]);
  });

  it('holds an interface the page names otherwise against the records it stands for', () => {
    const names = { Job: ['Take'], Either: ['Take', 'State'] };
    expect(checkTypes('interface Job { id: number; parentId?: string }', sample, names)).toEqual([
      'Job.id: declared as number ("number"), the Core writes string',
    ]);
    expect(checkTypes('interface Either { id: string; progress: number }', sample, names)).toEqual([
      'Either.progress: the Core\'s Take has no member "progress"',
      'Either.id: the Core\'s State has no member "id"',
    ]);
    expect(checkTypes('interface Job { id: string }', sample, { Job: ['Gone'] })).toEqual([
      "Job: is held against the Core's Gone, which records.json does not describe",
    ]);
    const twice = { 'a.ts': 'interface Take { id: string }', 'b.ts': 'interface Job { id: string }' };
    expect(declarations(twice, sample, names).get('Take')).toEqual(['a.ts', 'b.ts']);
  });

  it('reads readonly arrays and the helpers made of a local interface', () => {
    const state = 'interface State { status: string; progress: number }';
    expect(faultsOf(`${state} interface Take { tags: readonly string[]; state?: Omit<State, 'progress'> }`)).toEqual([]);
    expect(
      faultsOf(`${state} interface Other { a: string } interface Take { tags: readonly number[]; state?: Partial<Other> }`),
    ).toEqual([
      'Take.tags[]: declared as number ("number"), the Core writes string',
      'Take.state: declared as Other, the Core writes record State',
    ]);
    // A named page interface is the Core's record it stands for.
    expect(checkTypes(`interface Job { status: string } interface Take { state?: Job }`, sample, { Job: ['State'] })).toEqual([]);
  });

  it('reads the TypeScript blocks of a component, not its markup or other scripts', () => {
    const component = [
      '<script lang="ts" module>export interface State { status: string; progress: string }</script>',
      '<script>const Take = 1;</script>',
      '<div>interface Take { id: number }</div>',
      '<script lang="ts">interface Take { parentId: string }</script>',
    ].join('\n');
    expect(checkTypes(component, sample, {}, {}, 'a.svelte')).toEqual([
      'State.progress: declared as string ("string"), the Core writes number',
      'Take.parentId: the Core may leave it out, so it must be optional ("parentId?")',
    ]);
    expect([...declarations({ 'a.svelte': component }, sample, {})]).toEqual([
      ['State', ['a.svelte']],
      ['Take', ['a.svelte']],
    ]);
  });

  it('reads the types a source imports from another page source', () => {
    const sources = {
      '/src/a/kinds.ts':
        "export interface Other { a: string } export type Mode = 'fast'; export interface State { status: string }",
      '/src/a/b/take.ts':
        "import type { Mode, Other as Else, State } from '../kinds'; interface Take { mode: Mode; state?: Else }",
      '/src/a/b/fits.ts': "import type { State } from '../kinds.ts'; interface Take { state?: State; tags: readonly string[] }",
    };
    const check = (path: keyof typeof sources) => checkTypes(sources[path], sample, {}, sources, path);
    expect(check('/src/a/b/take.ts')).toEqual([
      'Take.mode: the Core may write "slow", which the declared literals leave out',
      'Take.state: declared as Else, the Core writes record State',
    ]);
    expect(check('/src/a/b/fits.ts')).toEqual([]);
    // The imported State is held where it is declared, not again where it is imported.
    expect(check('/src/a/kinds.ts')).toEqual([]);
  });

  it('reads a Partial, Required or Readonly of a Record as a map', () => {
    const take = 'interface Take { extra: Partial<Record<string, number>>; tags: Readonly<Record<string, string>> }';
    expect(faultsOf(take)).toEqual(['Take.tags: declared as object ("Readonly<Record<string, string>>"), the Core writes array']);
  });

  it('finds a declaration however its name is spelt after the keyword', () => {
    // Comments between the keyword and the name, and a name written with an escape, are still
    // declarations of the record.
    const spelt = {
      'a.ts': 'export interface /* the take */ Take { id: number }',
      'b.ts': 'export type /* the state */ State = { status: string };',
      'c.ts': 'interface\tTake { parentId: string }',
      'd.ts': 'interface \\u0054ake { id: number }',
    };
    expect(Object.entries(spelt).map(([path, source]) => checkTypes(source, sample, {}, {}, path))).toEqual([
      ['Take.id: declared as number ("number"), the Core writes string'],
      [],
      ['Take.parentId: the Core may leave it out, so it must be optional ("parentId?")'],
      ['Take.id: declared as number ("number"), the Core writes string'],
    ]);
    expect([...declarations(spelt, sample, {})]).toEqual([
      ['Take', ['a.ts', 'c.ts', 'd.ts']],
      ['State', ['b.ts']],
    ]);
    // A source that names a record only where it uses it declares none.
    expect(
      declarations({ 'e.ts': "import type { Take } from './take'; const t: Take = f(); type T = Take;" }, sample, {}),
    ).toEqual(new Map());
  });

  it('checks members inherited from a local interface', () => {
    const take = 'interface Base { parentId: string } interface Take extends Base { id: string }';
    expect(faultsOf(take)).toEqual(['Take.parentId: the Core may leave it out, so it must be optional ("parentId?")']);
  });
});
