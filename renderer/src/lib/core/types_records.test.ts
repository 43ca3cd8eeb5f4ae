// types.ts declares the Core's records by hand; records.json holds the shapes of the Core's own
// field tables (kept equal to them by quarn-library's renderer_records_test). This test holds
// every interface of types.ts that the Core declares with a field table against that file, so the
// two cannot drift apart unnoticed, and does the same for an interface named after a Core record
// anywhere else in the page (its modules and the TypeScript of its components, reading the types
// each imports from the others), which may declare each record once. The check itself, and its
// own cases, are in src/test/records_check.ts and records_check.test.ts.
import { describe, expect, it } from 'vitest';
import typesSource from './types.ts?raw';
import { checkTypes, declarations, interfaceNames, PAGE_NAMES, records } from '../../test/records_check';

// Interfaces of types.ts with no field table on the Core's side, so nothing to hold them against:
// - UpdateStatus: the updater's status is a hand-written class in libs/quarn-trust, whose JSON
//   is built by code rather than declared as a record.
// - AdvancedControl: an engine's advanced control is one of four kinds (a class in
//   quarn_contract::engine_v2::control), each written by its own code.
const NOT_MIRRORED = ['AdvancedControl', 'UpdateStatus'];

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
