// The check that holds the page's declared records against the shapes of the Core's field tables
// (records.json, kept equal to them by quarn-library's renderer_records_test): each interface
// named after a Core record, or standing for one, with its members' presence, nulls, kinds and
// literal tags, through the local interfaces, type aliases and helpers it is made of and the
// types it imports from other page sources; a component's TypeScript blocks are read alike.
import ts from 'typescript';
import recordsText from '../lib/core/records.json?raw';

export interface TypeShape {
  kind: 'string' | 'number' | 'boolean' | 'array' | 'object' | 'unknown';
  null?: boolean;
  tags?: string[];
  element?: TypeShape;
  name?: string;
  keys?: string[];
  value?: TypeShape;
}
export interface FieldShape extends TypeShape {
  key: string;
  absent: boolean;
  null: boolean;
}
export interface RecordShape {
  name: string;
  otherKeys: boolean;
  fields: FieldShape[];
}
export type Records = Record<string, RecordShape>;

export const records = JSON.parse(recordsText) as Records;

// Interfaces the page names otherwise than the Core, each held against the records named here
// (the prompt history's list and a starred prompt answer two records of the same members).
export const PAGE_NAMES: Record<string, string[]> = {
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

// Parsed page sources, by path and text. A run reads each source many times over (every file that
// imports types.ts reads it again, and the declarations are found twice); parsing it once for each
// time was most of the suite's TypeScript time. A tree is only read here, so one serves them all.
const parsed = new Map<string, ts.SourceFile>();

/** The syntax tree of the script of the page source at `path` (scriptOf). */
function parseScript(path: string, script: string): ts.SourceFile {
  const key = `${path}\0${script}`;
  let file = parsed.get(key);
  if (file === undefined) {
    file = ts.createSourceFile(path, script, ts.ScriptTarget.Latest, true, ts.ScriptKind.TS);
    parsed.set(key, file);
  }
  return file;
}

// A declaration's name follows its keyword past blanks and comments. Matches inside strings and
// comments only cost a parse; an identifier spelt with an escape (\u0041ppInfo) is not read
// here, so a source with one is always parsed.
const DECLARED = /\b(?:interface|type)(?:\s|\/\*[\s\S]*?\*\/|\/\/[^\n]*)+([\p{ID_Start}$_][\p{ID_Continue}$\u200c\u200d]*)/gu;

/**
 * Whether a page source's script may declare an interface or type alias that `named` picks.
 * Most page sources declare none of the records; reading their text is far cheaper than parsing
 * them, and a source that declares none has nothing to check.
 */
function mayDeclare(script: string, named: (name: string) => boolean): boolean {
  if (script.includes('\\u')) return true;
  for (const [, name] of script.matchAll(DECLARED)) if (named(name!)) return true;
  return false;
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
export function checkTypes(
  source: string,
  shapes: Records,
  pageNames: Record<string, string[]> = PAGE_NAMES,
  sources: Record<string, string> = {},
  path = 'types.ts',
): string[] {
  // Only an interface named after a record (or naming one) of its own is checked.
  const script = scriptOf(path, source);
  if (!mayDeclare(script, (name) => name in shapes || name in pageNames)) return [];
  const file = parseScript(path, script);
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
    const imported = parseScript(from, scriptOf(from, sources[from] ?? ''));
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

export function interfaceNames(source: string): string[] {
  const file = ts.createSourceFile('types.ts', source, ts.ScriptTarget.Latest, true);
  return file.statements.filter(ts.isInterfaceDeclaration).map((d) => d.name.text);
}

/** The interfaces and type aliases the page source at `path`, whose script this is, declares at its top level. */
function declaredNames(path: string, script: string): string[] {
  const file = parseScript(path, script);
  return file.statements
    .filter((s) => ts.isInterfaceDeclaration(s) || ts.isTypeAliasDeclaration(s))
    .map((d) => (d as ts.InterfaceDeclaration | ts.TypeAliasDeclaration).name.text);
}

/** Where each record of `shapes` is declared among `sources` (path to text), by its name or the page's. */
export function declarations(
  sources: Record<string, string>,
  shapes: Records,
  pageNames: Record<string, string[]> = PAGE_NAMES,
): Map<string, string[]> {
  const out = new Map<string, string[]>();
  const named = (name: string) => name in shapes || name in pageNames;
  for (const [path, source] of Object.entries(sources)) {
    const script = scriptOf(path, source);
    if (!mayDeclare(script, named)) continue;
    for (const name of declaredNames(path, script)) {
      for (const record of name in shapes ? [name] : (pageNames[name] ?? [])) {
        out.set(record, [...(out.get(record) ?? []), path]);
      }
    }
  }
  return out;
}
