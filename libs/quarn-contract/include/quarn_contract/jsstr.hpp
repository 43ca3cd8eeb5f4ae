#pragma once
// Renderer-compatible numbers and strings: the Core prints, parses, cuts and trims the way the
// renderer's JavaScript does, so a document written by either side is byte-identical.
#include "quarn_contract/jsstr/json.hpp"
#include "quarn_contract/jsstr/number.hpp"
#include "quarn_contract/jsstr/parse.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/jsstr/uri.hpp"
#include "quarn_contract/jsstr/value.hpp"
