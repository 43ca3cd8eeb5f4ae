// types.ts declares the Core's records by hand; records.json holds the shapes of the Core's own
// field tables (kept equal to them by quarn-library's renderer_records_test). This test holds
// every interface of types.ts that the Core declares with a field table against that file, so the
// two cannot drift apart unnoticed, and does the same for an interface named after a Core record
// anywhere else in the page (its modules and the TypeScript of its components, reading the types
// each imports from the others), which may declare each record once.
import { describe, expect, it } from 'vitest';
import ts from 'typescript';
import typesSource from './types.ts?raw';
import recordsText from './records.json?raw';

interface TypeShape {
  kind: 'string' | 'number' | 'boolean' | 'array' | 'object' | 'unknown';
  null?: boolean;
  tags?: string[];
  element?: TypeShape;
  name?: string;
  keys?: string[];
  value?: TypeShape;
}
interface FieldShape extends TypeShape {
  key: string;
  absent: boolean;
  null: boolean;
}
interface RecordShape {
  name: string;
  otherKeys: boolean;
  fields: FieldShape[];
}
type Records = Record<string, RecordShape>;

const records = JSON.parse(recordsText) as Records;

// Interfaces of types.ts with no field table on the Core's side, so nothing to hold them against:
// - UpdateStatus: the updater's status is a hand-written class in libs/quarn-trust, whose JSON
//   is built by code rather than declared as a record.
// - AdvancedControl: an engine's advanced control is one of four kinds (a class in
//   quarn_contract::engine_v2::control), each written by its own code.
const NOT_MIRRORED = ['AdvancedControl', 'UpdateStatus'];

// Interfaces the page names otherwise than the Core, each held against the records named here
// (the prompt history's list and a starred prompt answer two records of the same members).
const PAGE_NAMES: Record<string, string[]> = {
  Playlist: ['PlaylistRecord'],
  Workspace: ['WorkspaceRecord'],
  EmptyTrashOffer: ['EmptyTrashConfirm'],
  EmptyTrashResult: ['EmptyTrashOutcome'],
  DataLocation: ['StorageLocation'],
  PromptItem: ['LibraryPrompt', 'PromptRecord'],
  CatalogAsset: ['PluginAsset'],
  AssistProvider: ['AssistProviderOption'],
  AssistModel: ['AssistModelOption'],
  GenerationRecord: ['GenerationRecordV1'],
  CostTake: ['TakeCost'],
  SaasRow: ['SaasRate'],
  TrainingStageView: ['TrainingStageRecord'],
  SkippedFile: ['TrainingSkippedFile'],
  PreflightReport: ['TrainingPreflightReport'],
};

// The type helpers that make an object type of a local interface.
const OBJECT_HELPERS = ['Pick', 'Omit', 'Partial', 'Required'];
// The type helpers that keep a Record a map.
const MAP_HELPERS = ['Partial', 'Required', 'Readonly'];

type Kind = 'string' | 'number' | 'boolean' | 'array' | 'object' | 'any';

/** The TypeScript of a page source: a module as it is, the `<script lang="ts">` blocks of a component. */
function scriptOf(path: string, source: string): string {
  if (!path.endsWith('.svelte')) return source;
  const blocks = [...source.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  return blocks
    .filter(([, attributes]) => /\blang\s*=\s*["']ts["']/.test(attributes ?? ''))
    .map(([, , body]) => body)
    .join('\n');
}

/** The page source a relative module specifier of `from` names, among `sources`. */
function resolveModule(from: string, specifier: string, sources: Record<string, string>): string | undefined {
  if (!specifier.startsWith('.')) return undefined;
  const parts = from.split('/').slice(0, -1);
  for (const part of specifier.split('/')) {
    if (part === '..') parts.pop();
    else if (part !== '.') parts.push(part);
  }
  const base = parts.join('/');
  return [base, `${base}.ts`, `${base}/index.ts`].find((candidate) => candidate in sources);
}

/**
 * The faults of the interfaces in `source` whose names are records in `shapes` (or name them).
 * With its `path` among `sources`, the types it imports from another page source are read there.
 */
function checkTypes(
  source: string,
  shapes: Records,
  pageNames: Record<string, string[]> = PAGE_NAMES,
  sources: Record<string, string> = {},
  path = 'types.ts',
): string[] {
  const file = ts.createSourceFile(path, scriptOf(path, source), ts.ScriptTarget.Latest, true, ts.ScriptKind.TS);
  const interfaces = new Map<string, ts.InterfaceDeclaration>();
  const aliases = new Map<string, ts.TypeAliasDeclaration>();
  const declareIn = (statements: readonly ts.Statement[], only?: Map<string, string>) => {
    for (const statement of statements) {
      if (!ts.isInterfaceDeclaration(statement) && !ts.isTypeAliasDeclaration(statement)) continue;
      const name = only ? only.get(statement.name.text) : statement.name.text;
      if (name === undefined || interfaces.has(name) || aliases.has(name)) continue;
      if (ts.isInterfaceDeclaration(statement)) interfaces.set(name, statement);
      else aliases.set(name, statement);
    }
  };
  declareIn(file.statements);
  // Only this file's own interfaces are held against the records; the imported ones are where
  // they are declared.
  const own = new Set(interfaces.keys());
  for (const statement of file.statements) {
    if (!ts.isImportDeclaration(statement) || !ts.isStringLiteral(statement.moduleSpecifier)) continue;
    const bindings = statement.importClause?.namedBindings;
    const from = resolveModule(path, statement.moduleSpecifier.text, sources);
    if (!from || !bindings || !ts.isNamedImports(bindings)) continue;
    // Exported name to the name it is known by here.
    const names = new Map(bindings.elements.map((e) => [(e.propertyName ?? e.name).text, e.name.text]));
    const script = scriptOf(from, sources[from] ?? '');
    const imported = ts.createSourceFile(from, script, ts.ScriptTarget.Latest, true, ts.ScriptKind.TS);
    declareIn(imported.statements, names);
  }
  const faults: string[] = [];
  const text = (node: ts.Node) => node.getText();

  // The union members of a type, with local aliases and parentheses resolved.
  function flatten(node: ts.TypeNode, seen = new Set<string>()): ts.TypeNode[] {
    if (ts.isParenthesizedTypeNode(node)) return flatten(node.type, seen);
    if (ts.isTypeOperatorNode(node) && node.operator === ts.SyntaxKind.ReadonlyKeyword) return flatten(node.type, seen);
    if (ts.isUnionTypeNode(node)) return node.types.flatMap((t) => flatten(t, seen));
    if (ts.isTypeReferenceNode(node) && ts.isIdentifier(node.typeName)) {
      const alias = aliases.get(node.typeName.text);
      if (alias && !seen.has(alias.name.text)) {
        return flatten(alias.type, new Set([...seen, alias.name.text]));
      }
    }
    return [node];
  }

  const isNull = (node: ts.TypeNode) => ts.isLiteralTypeNode(node) && node.literal.kind === ts.SyntaxKind.NullKeyword;
  const isUndefined = (node: ts.TypeNode) => node.kind === ts.SyntaxKind.UndefinedKeyword;
  const isAny = (node: ts.TypeNode) => node.kind === ts.SyntaxKind.UnknownKeyword || node.kind === ts.SyntaxKind.AnyKeyword;
  const allowsNull = (node: ts.TypeNode) => flatten(node).some((t) => isNull(t) || isAny(t));

  // The page's interface names the Core's record `record`.
  const names = (name: string, record: string | undefined) => name === record || (pageNames[name] ?? []).includes(record ?? '');

  // The local interface a Pick, Omit, Partial or Required is made of.
  function helperBase(node: ts.TypeReferenceNode): string | undefined {
    if (!ts.isIdentifier(node.typeName) || !OBJECT_HELPERS.includes(node.typeName.text)) return undefined;
    const base = node.typeArguments?.[0];
    if (!base || !ts.isTypeReferenceNode(base) || !ts.isIdentifier(base.typeName)) return undefined;
    return interfaces.has(base.typeName.text) ? base.typeName.text : undefined;
  }

  // A Partial, Required or Readonly of a Record: a map whose keys may be missing.
  function helperMap(node: ts.TypeReferenceNode): boolean {
    if (!ts.isIdentifier(node.typeName) || !MAP_HELPERS.includes(node.typeName.text)) return false;
    const base = node.typeArguments?.[0];
    return !!base && ts.isTypeReferenceNode(base) && ts.isIdentifier(base.typeName) && base.typeName.text === 'Record';
  }

  function stringLiteral(node: ts.TypeNode): string | undefined {
    if (ts.isLiteralTypeNode(node) && ts.isStringLiteral(node.literal)) return node.literal.text;
    return undefined;
  }

  function kindOf(node: ts.TypeNode): Kind | undefined {
    if (isAny(node)) return 'any';
    switch (node.kind) {
      case ts.SyntaxKind.StringKeyword:
        return 'string';
      case ts.SyntaxKind.NumberKeyword:
        return 'number';
      case ts.SyntaxKind.BooleanKeyword:
        return 'boolean';
      case ts.SyntaxKind.ObjectKeyword:
        return 'object';
    }
    if (ts.isLiteralTypeNode(node)) {
      if (ts.isStringLiteral(node.literal)) return 'string';
      if (ts.isNumericLiteral(node.literal)) return 'number';
      const k = node.literal.kind;
      if (k === ts.SyntaxKind.TrueKeyword || k === ts.SyntaxKind.FalseKeyword) return 'boolean';
      return undefined;
    }
    if (ts.isArrayTypeNode(node)) return 'array';
    if (ts.isTypeLiteralNode(node)) return 'object';
    if (ts.isTypeReferenceNode(node) && ts.isIdentifier(node.typeName)) {
      const name = node.typeName.text;
      if (name === 'Array' || name === 'ReadonlyArray') return 'array';
      if (name === 'Record' || interfaces.has(name) || helperBase(node) || helperMap(node)) return 'object';
    }
    return undefined;
  }

  function checkType(path: string, node: ts.TypeNode, shape: TypeShape): void {
    if (shape.kind === 'unknown') return;
    const alternatives = flatten(node).filter((t) => !isNull(t) && !isUndefined(t));
    if (alternatives.some(isAny)) return;

    // A closed union of string literals must take every tag the Core may write.
    if (shape.tags) {
      const literals = alternatives.map(stringLiteral);
      if (literals.every((l) => l !== undefined)) {
        for (const tag of shape.tags) {
          if (literals.includes(tag)) continue;
          faults.push(`${path}: the Core may write "${tag}", which the declared literals leave out`);
        }
      }
    }

    for (const alternative of alternatives) {
      const kind = kindOf(alternative);
      if (kind === undefined) {
        faults.push(`${path}: cannot tell what kind of value "${text(alternative)}" is`);
        continue;
      }
      if (kind !== shape.kind) {
        const declared = `${kind} ("${text(alternative)}")`;
        faults.push(`${path}: declared as ${declared}, the Core writes ${shape.kind}`);
        continue;
      }
      if (kind === 'array') {
        const element = ts.isArrayTypeNode(alternative)
          ? alternative.elementType
          : (alternative as ts.TypeReferenceNode).typeArguments?.[0];
        if (!element || !shape.element) continue;
        if (shape.element.null && !allowsNull(element)) {
          faults.push(`${path}: the Core may write null elements, so the element type must allow null`);
        }
        checkType(`${path}[]`, element, shape.element);
      } else if (kind === 'object') {
        checkObject(path, alternative, shape);
      }
    }
  }

  function checkObject(path: string, node: ts.TypeNode, shape: TypeShape): void {
    const isMap = shape.name === 'map';
    if (ts.isTypeLiteralNode(node)) {
      if (isMap) return;
      const record = shapes[shape.name ?? ''];
      if (!record) {
        faults.push(`${path}: the Core writes record ${shape.name}, which records.json does not describe`);
        return;
      }
      checkMembers(path, node.members, record);
      return;
    }
    if (ts.isTypeReferenceNode(node) && ts.isIdentifier(node.typeName)) {
      const name = helperBase(node) ?? node.typeName.text;
      if (interfaces.has(name) && !names(name, shape.name)) {
        const written = isMap ? 'a map' : `record ${shape.name}`;
        faults.push(`${path}: declared as ${name}, the Core writes ${written}`);
      }
    }
  }

  function memberName(member: ts.TypeElement): string | undefined {
    const name = member.name;
    if (!name) return undefined;
    if (ts.isIdentifier(name) || ts.isStringLiteral(name)) return name.text;
    return undefined;
  }

  function checkMembers(path: string, members: ts.NodeArray<ts.TypeElement>, record: RecordShape): void {
    for (const member of members) {
      if (ts.isIndexSignatureDeclaration(member)) continue;
      const key = memberName(member);
      if (!ts.isPropertySignature(member) || !member.type || key === undefined) {
        faults.push(`${path}: "${text(member)}" is not a plain member and cannot be checked`);
        continue;
      }
      const at = `${path}.${key}`;
      const field = record.fields.find((f) => f.key === key);
      // A record that keeps the members it does not know carries the page's own, when it has them.
      if (!field && record.otherKeys && member.questionToken) continue;
      if (!field) {
        faults.push(`${at}: the Core's ${record.name} has no member "${key}"`);
        continue;
      }
      if (field.absent && !member.questionToken) {
        faults.push(`${at}: the Core may leave it out, so it must be optional ("${key}?")`);
      }
      if (field.null && !allowsNull(member.type)) {
        faults.push(`${at}: the Core may write null, so its type must allow null`);
      }
      checkType(at, member.type, field);
    }
  }

  // The members of an interface and of the local interfaces it extends.
  function membersOf(decl: ts.InterfaceDeclaration): ts.TypeElement[] {
    const inherited = (decl.heritageClauses ?? []).flatMap((clause) =>
      clause.types.flatMap((t) => {
        const base = ts.isIdentifier(t.expression) ? interfaces.get(t.expression.text) : undefined;
        if (!base) {
          faults.push(`${decl.name.text}: extends "${text(t)}", which is not declared here`);
          return [];
        }
        return membersOf(base);
      }),
    );
    return [...inherited, ...decl.members];
  }

  for (const [name, decl] of interfaces) {
    if (!own.has(name)) continue;
    const held = name in shapes ? [name] : (pageNames[name] ?? []);
    for (const recordName of held) {
      const record = shapes[recordName];
      if (!record) {
        faults.push(`${name}: is held against the Core's ${recordName}, which records.json does not describe`);
        continue;
      }
      checkMembers(name, ts.factory.createNodeArray(membersOf(decl)), record);
    }
  }
  return faults;
}

function interfaceNames(source: string): string[] {
  const file = ts.createSourceFile('types.ts', source, ts.ScriptTarget.Latest, true);
  return file.statements.filter(ts.isInterfaceDeclaration).map((d) => d.name.text);
}

/** The interfaces and type aliases the page source at `path` declares at its top level. */
function declaredNames(path: string, source: string): string[] {
  const file = ts.createSourceFile(path, scriptOf(path, source), ts.ScriptTarget.Latest, true, ts.ScriptKind.TS);
  return file.statements
    .filter((s) => ts.isInterfaceDeclaration(s) || ts.isTypeAliasDeclaration(s))
    .map((d) => (d as ts.InterfaceDeclaration | ts.TypeAliasDeclaration).name.text);
}

/** Where each record of `shapes` is declared among `sources` (path to text), by its name or the page's. */
function declarations(
  sources: Record<string, string>,
  shapes: Records,
  pageNames: Record<string, string[]> = PAGE_NAMES,
): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const [path, source] of Object.entries(sources)) {
    for (const name of declaredNames(path, source)) {
      for (const record of name in shapes ? [name] : (pageNames[name] ?? [])) {
        out.set(record, [...(out.get(record) ?? []), path]);
      }
    }
  }
  return out;
}

describe('types.ts against the Core records', () => {
  it('declares every mirrored record as the Core writes it', () => {
    expect(checkTypes(typesSource, records)).toEqual([]);
  });

  it('mirrors a Core record with every interface, except the listed ones', () => {
    const names = interfaceNames(typesSource);
    const unmatched = names.filter((n) => !(n in records));
    expect(unmatched).toEqual(NOT_MIRRORED);
    // The records the page reads most are really held against the file.
    const mostRead = ['AppInfo', 'EngineInfo', 'LibraryTrack', 'QueueSnapshot', 'AudioAnalysis'];
    for (const name of mostRead) {
      expect(names).toContain(name);
      expect(records[name]?.fields.length).toBeGreaterThan(0);
    }
  });
});

// Every other source of the page (tests aside), modules and components, to find the records
// declared outside types.ts.
const pageSources: Record<string, string> = import.meta.glob<string>(
  ['/src/**/*.ts', '/src/**/*.svelte', '!/src/**/*.test.ts', '!/src/lib/core/types.ts'],
  {
    query: '?raw',
    import: 'default',
    eager: true,
  },
);

const allSources = { ...pageSources, '/src/lib/core/types.ts': typesSource };

describe('the Core records declared elsewhere in the page', () => {
  it('holds every interface named after a Core record against it, wherever it is declared', () => {
    const faults = Object.entries(pageSources).flatMap(([path, source]) =>
      checkTypes(source, records, PAGE_NAMES, allSources, path).map((f) => `${path}: ${f}`),
    );
    expect(faults).toEqual([]);
    // The sources are really read: the queue's request config is declared beside its labels,
    // and the components are among them.
    expect(declarations(pageSources, records).get('GenerateConfig')).toEqual(['/src/lib/queue/labels.ts']);
    expect(Object.keys(pageSources)).toContain('/src/lib/plugins/Plugins.svelte');
  });

  it('declares each Core record once', () => {
    const twice = [...declarations(allSources, records)].filter(([, paths]) => paths.length > 1);
    expect(twice).toEqual([]);
  });
});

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

  it('checks members inherited from a local interface', () => {
    const take = 'interface Base { parentId: string } interface Take extends Base { id: string }';
    expect(faultsOf(take)).toEqual(['Take.parentId: the Core may leave it out, so it must be optional ("parentId?")']);
  });
});
