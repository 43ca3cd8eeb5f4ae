// A reply held against the interface the page declares for it, read from the declaring source:
// for replies the Core builds by hand (no field table to generate the page's type from), a test
// that gets a real reply names the faults between the two.
import ts from 'typescript';

type Kind = 'string' | 'number' | 'boolean' | 'null' | 'array' | 'object' | 'any';

interface Member {
  optional: boolean;
  type: ts.TypeNode;
}

function interfaces(source: string): {
  file: ts.SourceFile;
  byName: Map<string, ts.InterfaceDeclaration>;
  aliases: Map<string, ts.TypeAliasDeclaration>;
} {
  const file = ts.createSourceFile('declared.ts', source, ts.ScriptTarget.Latest, true);
  const byName = new Map<string, ts.InterfaceDeclaration>();
  const aliases = new Map<string, ts.TypeAliasDeclaration>();
  for (const statement of file.statements) {
    if (ts.isInterfaceDeclaration(statement)) byName.set(statement.name.text, statement);
    if (ts.isTypeAliasDeclaration(statement)) aliases.set(statement.name.text, statement);
  }
  return { file, byName, aliases };
}

function kindOf(value: unknown): Exclude<Kind, 'any'> {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  const t = typeof value;
  if (t === 'string' || t === 'number' || t === 'boolean') return t;
  return 'object';
}

/** The faults of `value` against the interface `name` of `source`; none when it is one. */
export function shapeFaults(value: unknown, source: string, name: string): string[] {
  const { file, byName, aliases } = interfaces(source);
  const faults: string[] = [];

  const members = (decl: ts.InterfaceDeclaration): Map<string, Member> => {
    const out = new Map<string, Member>();
    for (const m of decl.members) {
      if (!ts.isPropertySignature(m) || !m.type) continue;
      out.set(m.name.getText(file), { optional: !!m.questionToken, type: m.type });
    }
    return out;
  };

  const check = (v: unknown, type: ts.TypeNode, at: string): void => {
    if (ts.isParenthesizedTypeNode(type)) return check(v, type.type, at);
    if (ts.isUnionTypeNode(type)) {
      const alternatives = type.types.map((t) => {
        const before = faults.length;
        check(v, t, at);
        return faults.splice(before);
      });
      if (!alternatives.some((f) => f.length === 0)) faults.push(...alternatives[0]);
      return;
    }
    const got = kindOf(v);
    switch (type.kind) {
      case ts.SyntaxKind.UnknownKeyword:
      case ts.SyntaxKind.AnyKeyword:
        return;
      case ts.SyntaxKind.StringKeyword:
      case ts.SyntaxKind.NumberKeyword:
      case ts.SyntaxKind.BooleanKeyword: {
        const want =
          type.kind === ts.SyntaxKind.StringKeyword ? 'string' : type.kind === ts.SyntaxKind.NumberKeyword ? 'number' : 'boolean';
        if (got !== want) faults.push(`${at}: ${got}, declared ${want}`);
        return;
      }
    }
    if (ts.isLiteralTypeNode(type)) {
      if (type.literal.kind === ts.SyntaxKind.NullKeyword) {
        if (got !== 'null') faults.push(`${at}: ${got}, declared null`);
      } else if (ts.isStringLiteral(type.literal) && v !== type.literal.text) {
        faults.push(`${at}: ${JSON.stringify(v)}, declared "${type.literal.text}"`);
      }
      return;
    }
    if (ts.isArrayTypeNode(type)) {
      if (got !== 'array') return void faults.push(`${at}: ${got}, declared array`);
      (v as unknown[]).forEach((e, i) => check(e, type.elementType, `${at}[${i}]`));
      return;
    }
    if (ts.isTypeReferenceNode(type) && ts.isIdentifier(type.typeName)) {
      const alias = aliases.get(type.typeName.text);
      if (alias) return check(v, alias.type, at);
      const decl = byName.get(type.typeName.text);
      if (!decl) return void faults.push(`${at}: ${type.typeName.text} is not declared in this source`);
      return checkObject(v, decl, at);
    }
    faults.push(`${at}: the declared type ${type.getText(file)} is not one this check reads`);
  };

  const checkObject = (v: unknown, decl: ts.InterfaceDeclaration, at: string): void => {
    const got = kindOf(v);
    if (got !== 'object') return void faults.push(`${at}: ${got}, declared ${decl.name.text}`);
    const declared = members(decl);
    const record = v as Record<string, unknown>;
    for (const key of Object.keys(record)) {
      if (!declared.has(key)) faults.push(`${at}.${key}: not declared in ${decl.name.text}`);
    }
    for (const [key, m] of declared) {
      if (!(key in record)) {
        if (!m.optional) faults.push(`${at}.${key}: missing`);
        continue;
      }
      check(record[key], m.type, `${at}.${key}`);
    }
  };

  const decl = byName.get(name);
  if (!decl) return [`${name} is not declared in this source`];
  checkObject(value, decl, name);
  return faults;
}
