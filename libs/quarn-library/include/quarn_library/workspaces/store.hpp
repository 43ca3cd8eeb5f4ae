#pragma once
// The store of "workspaces.json": the file, its lock and the document held after the first read
// (see doc_store for reading, setting aside and writing). The library facade owns one for its
// lifetime; the workspace operations are the facade's (`service::Library::list_workspaces` ...).
#include "quarn_library/doc_store.hpp"
#include "quarn_library/workspaces/model.hpp"

namespace quarn_library::workspaces::store {

using WorkspaceStore = doc_store::DocumentStore<model::WorkspacesDoc>;

} // namespace quarn_library::workspaces::store
