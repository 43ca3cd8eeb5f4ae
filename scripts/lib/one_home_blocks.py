"""The acts of the one-home check found by reading a source's blocks rather than one pattern:
writes with no sync after them in their function, sweeps written by hand, and sweeps that keep a
leftover for ever or take another program's file. Loaded by scripts/check-one-home, which hands
over the helpers of the whole-file reads' check (call_arguments) and its pattern of a declared
parameter."""
import re

WHOLE = None
DECLARED = None


def use(whole, declared):
    global WHOLE, DECLARED
    WHOLE, DECLARED = whole, declared


def block_end(code, open_brace):
    """The position of the '}' that closes the '{' at open_brace (the end of the text if none)."""
    depth = 0
    for j in range(open_brace, len(code)):
        if code[j] == "{":
            depth += 1
        elif code[j] == "}":
            depth -= 1
            if depth == 0:
                return j
    return len(code)


CONTAINER = re.compile(r"\b(?:namespace|struct|class|union|enum)\b|\bextern\s*\"")


def function_start(code, index):
    """Where the body of the function holding `index` begins (see function_end)."""
    end = function_end(code, index)
    if end >= len(code):
        return 0
    depth = 0
    for j in range(end, -1, -1):
        if code[j] == "}":
            depth += 1
        elif code[j] == "{":
            depth -= 1
            if depth == 0:
                return j
    return 0


def function_end(code, index):
    """Where the function holding `index` ends: the close of the outermost block around it that
    is no namespace, class or enumeration (a lambda's at namespace scope; the file's end when the
    index is in none)."""
    opens, depth = [], 0
    for j in range(index - 1, -1, -1):
        if code[j] == "}":
            depth += 1
        elif code[j] == "{":
            if depth == 0:
                opens.append(j)
            else:
                depth -= 1
    for brace in reversed(opens):  # outermost first
        head_start = max(code.rfind(";", 0, brace), code.rfind("{", 0, brace), code.rfind("}", 0, brace))
        if not CONTAINER.search(code[head_start + 1:brace]):
            return block_end(code, brace)
    return len(code)


# A sync of this program's own: the storage library's, the system call, or a helper's `::sync`.
SYNC = re.compile(r"\bsync_(?:file|folder|open_fd|tree|dir)\s*\(|(?<![\w.>])(?:::)?f(?:data)?sync\s*\("
                  r"|\b\w+::sync\s*\(")
# ... whose result is thrown away: no sync as far as the write after it knows.
DROPPED_SYNC = re.compile(r"\(\s*void\s*\)\s*(?:[\w:]+::)?(?:sync_(?:file|folder|open_fd|tree|dir)|f(?:data)?sync|sync)\s*\(")
# A file put in place by a rename, or a file created to be written.
RENAMES = [re.compile(p) for p in (
    r"(?<![\w.>:])(?:::|std::)rename\s*\(", r"(?<![\w.>:])(?:::)?renameat2?\s*\(",
    r"(?:\bstd::filesystem::|(?<![\w:])filesystem::|(?<![\w:])fs::)rename\s*\(",
    r"\brename_no_replace\s*\(")]
CREATES = re.compile(r"(?<![\w.>:])(?:::)?(?:open|openat|open64|openat64)\s*\(")


def unsynced_writes(code, kept):
    """Each write not followed by a sync in its function: a rename (the folder holding the new
    name is synced after it) or a file created to be written (its bytes are synced before it is
    closed), and every sync whose result is thrown away."""
    found = [m.start() for m in DROPPED_SYNC.finditer(code)]
    counted = DROPPED_SYNC.sub(lambda m: " " * len(m.group(0)), code)
    # Each rename form names "rename": a source without it is not scanned for them.
    acts = [m for pattern in RENAMES for m in pattern.finditer(code)] if "rename" in code else []
    for m in CREATES.finditer(code):
        args = WHOLE.call_arguments(code, m.end() - 1)
        if args and any(re.search(r"\bO_CREAT\b", a) for a in args):
            acts.append(m)
    for m in acts:
        args = WHOLE.call_arguments(code, m.end() - 1)
        # A declaration or a definition of a function of that name is no act.
        if args is None or (args and DECLARED.fullmatch(args[0].strip())
                            and not re.fullmatch(r"\w+", args[0].strip())):
            continue
        if not SYNC.search(counted, m.end(), function_end(code, m.start())):
            found.append(m.start())
    return found


# A loop over a folder's entries...
LISTING = re.compile(r"\b(?:recursive_)?directory_iterator\b|\blist(?:_at)?\s*\("
                     r"|\b\w*(?:entry_names|entries_of|list_dir|listing|names_in|list_names)\w*\s*\("
                     r"|\.entries\b")
# ... that removes some of them...
REMOVAL = re.compile(r"(?<![\w.>:])(?:::)?(?:unlink(?:at)?|rmdir)\s*\("
                     r"|(?<![\w.>])(?:[\w]+::)*remove(?:_(?!if\b|prefix\b|suffix\b|copy\w*\b|handler\b)\w+)?\s*\(")
# ... chosen by a name that marks a temporary, a staging entry or what a write that died left.
TEMPORARY = re.compile(r"(?i)tmp|temp|\.part\b|_part\b|part\s*\(|stag|leftover|unfinished|interrupted"
                       r"|\bleft\b|partial")
LOOP = re.compile(r"\b(?:for|while)\s*\(")


def hand_sweeps(code, kept):
    """Each loop over a folder's entries, in a function that removes entries, that picks them by
    names marking temporaries or staging left by a write that died: a sweep of its own (the
    removal may come after the loop, of the entries it gathered)."""
    found = []
    for m in LOOP.finditer(code):
        depth, close = 0, None
        for j in range(m.end() - 1, len(code)):
            if code[j] == "(":
                depth += 1
            elif code[j] == ")":
                depth -= 1
                if depth == 0:
                    close = j
                    break
        if close is None:
            continue
        brace = close + 1
        while brace < len(code) and code[brace].isspace():
            brace += 1
        end = block_end(code, brace) if brace < len(code) and code[brace] == "{" else code.find(";", brace)
        # A loop inside another that is a sweep counts once, at the outer one.
        if any(start < m.start() < stop for start, stop in found):
            continue
        if not TEMPORARY.search(kept, m.start(), end):
            continue
        # The listing it walks may be made before it, and what it gathered removed after it.
        stop = function_end(code, m.start())
        begin = function_start(code, m.start())
        if LISTING.search(code, begin, stop) and REMOVAL.search(code, m.start(), stop):
            found.append((m.start(), end))
    return [start for start, _ in found]


# A test of whether a stamped writer still runs...
RUNS = re.compile(r"(?<![\w.>])(?:quarn_process::)?(?:gone|alive|ended)\s*\(")
# ... and the age that must stand beside it: a process id is given again after a restart or in a
# sandbox, so a live one proves nothing about an old entry.
AGE = re.compile(r"\bst_mtim\w*|\bmtime\b|\blast_write_time\b|\b\w*[sS]tale\w*|\bnewest_change\b"
                 r"|\bchanged\s*\(")
SKIP = re.compile(r"\b(?:continue|return)\b")


def spared_by_pid(code, kept):
    """Each entry a sweep spares only because the process its name is stamped with runs: a
    statement that tests the process and skips the entry, with no age beside the test, in a
    function that removes entries."""
    found = []
    for m in RUNS.finditer(code):
        begin = max(code.rfind(";", 0, m.start()), code.rfind("{", 0, m.start()),
                    code.rfind("}", 0, m.start())) + 1
        end = code.find(";", m.end())
        statement = code[begin:end + 1]
        # A predicate's own body (a lambda returning the test) decides nothing by itself.
        if statement.lstrip().startswith("return"):
            continue
        if not SKIP.search(statement) or AGE.search(statement):
            continue
        if REMOVAL.search(code, m.end(), function_end(code, m.start())):
            found.append(m.start())
    return found


# A suffix or prefix spelt out in the user folders' sweep...
SPELT = re.compile(r'"\.[A-Za-z0-9_-][^"\n]*"')


def foreign_names(code, kept):
    """Each name form the user folders' sweep recognises that does not carry this program's mark:
    another program may name its own files so."""
    if not re.search(r"\bnamespace\s+quarn_media::staged\b", code):
        return []
    return [m.start() for m in SPELT.finditer(kept) if "quarn" not in m.group(0)]


TRASH = re.compile(r"\b\w*[tT]rash\w*\b")


def functions_of(code):
    """(start, end) of each function body of a source (see function_end)."""
    out, at = [], 0
    while True:
        brace = code.find("{", at)
        if brace < 0:
            return out
        end = function_end(code, brace + 1)
        start = function_start(code, brace + 1)
        if end < len(code) and start <= brace:
            out.append((start, end))
            at = end + 1
        else:
            at = brace + 1


def trash_never_emptied(code, kept):
    """Each move into a trash folder in a source where nothing ever empties that folder: what is
    moved there piles up for ever."""
    # Most sources name no trash folder: nothing to find, and their functions need not be found.
    if not TRASH.search(code):
        return []
    found, emptied = [], set()
    bodies = functions_of(code)
    for start, end in bodies:
        names = {m.group(0) for m in TRASH.finditer(code, start, end)}
        if names and REMOVAL.search(code, start, end) and not any(
                p.search(code, start, end) for p in RENAMES):
            emptied |= names
    for start, end in bodies:
        names = {m.group(0) for m in TRASH.finditer(code, start, end)}
        if not names or names & emptied:
            continue
        for pattern in RENAMES:
            found.extend(m.start() for m in pattern.finditer(code, start, end))
    return found
