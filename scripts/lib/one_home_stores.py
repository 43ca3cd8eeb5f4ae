"""The one-home check's rule for a store kept beside a document across classes: a class that
serialises its changes with a lock of its own and writes the document's text through a document
file reached through its members, at any depth (a member of a member, a pointer to an interface
whose implementation holds the file). Hosts that only hold a store and a lock for other reasons
call the store's own operations, never a file's write, and are not taken for one. Loaded by
scripts/check-one-home with its block reader."""
import re

BLOCKS = None

LOCK = re.compile(r"\b(?:(?:quarn_async::)?AsyncMutex|std::(?:recursive_|shared_)?mutex)\b")
FILE = re.compile(r"\b(?:quarn_storage::)?document::File\b")
CLASS = re.compile(r"\b(?:class|struct)\s+((?:\w+::)*\w+)(?:\s+final)?\s*(?::\s*([^{;()]*))?\{")
METHOD = re.compile(r"\b(\w+)::~?\w+\s*\([^;{}]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->[^;{}]*)?\{")
WRITE = re.compile(r"\b([A-Za-z_]\w*)((?:\s*(?:\.|->)\s*\w+(?:\(\))?)*)\s*(?:\.|->)\s*"
                   r"(?:write|write_pieces|write_text)\s*\(")
NOT_MEMBER = re.compile(r"^\s*(?:using|typedef|friend|return|static_assert|template|public|private|"
                        r"protected|enum)\b")


def use(blocks):
    global BLOCKS
    BLOCKS = blocks


def flatten(body):
    """The class body with every nested block (inline functions, nested types) cut out."""
    out, depth = [], 0
    for c in body:
        if c == "{":
            depth += 1
            if depth == 1:
                out.append(";")
        elif c == "}":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def members(body):
    """{name: type text} of the data members declared in a class body."""
    found = {}
    for decl in flatten(body).split(";"):
        decl = re.sub(r"\b(?:public|private|protected)\s*:", "", decl)
        if "(" in decl or NOT_MEMBER.match(decl):
            continue
        decl = decl.split("=")[0].strip()
        m = re.match(r"(?s)^(?:mutable\s+|static\s+|inline\s+|constexpr\s+)*(.+?)[\s&*]+(\w+)\s*(?:\[[^]]*\])?$",
                     decl)
        if m:
            found[m.group(2)] = m.group(1)
    return found


class Classes:
    """Every class of the tree: its members, its bases, and the text of its methods."""

    def __init__(self):
        self.members = {}
        self.bases = {}
        self.bodies = {}  # name -> [(source, code, start of a method body)]
        self.where = {}   # name -> (source, index of its definition)

    @staticmethod
    def area(source):
        return "/".join(source.split("/")[:2])

    def key(self, source, cls):
        # Classes of one name in two libraries are two classes.
        return self.area(source) + ":" + cls

    def read(self, name, code):
        for m in CLASS.finditer(code):
            cls = self.key(name, m.group(1).split("::")[-1])
            end = BLOCKS.block_end(code, m.end() - 1)
            body = code[m.end():end]
            self.members.setdefault(cls, {}).update(members(body))
            self.bases.setdefault(cls, set()).update(re.findall(r"\w+", m.group(2) or ""))
            self.bodies.setdefault(cls, []).append((name, code, m.end()))
            self.where.setdefault(cls, (name, m.start()))
        for m in METHOD.finditer(code):
            self.bodies.setdefault(self.key(name, m.group(1)), []).append((name, code, m.end() - 1))

    def types_of(self, text, near):
        """The classes a type text names: of the same library where it has one of the name."""
        out = []
        area = near.split(":")[0]
        for t in re.findall(r"\w+", text):
            if area + ":" + t in self.members:
                out.append(area + ":" + t)
            else:
                out += [k for k in self.members if k.endswith(":" + t)]
        return out

    def holds_file(self, cls):
        """Whether the class, or a class deriving from it (an interface's implementation), has a
        document file of its own."""
        if any(FILE.search(t) for t in self.members.get(cls, {}).values()):
            return True
        name = cls.split(":")[-1]
        return any(name in bases and any(FILE.search(t) for t in self.members.get(d, {}).values())
                   for d, bases in self.bases.items())

    def written_through(self, cls, root, path):
        """Whether `root.path` (members of `cls`, then of their types) ends at a holder of a file."""
        names = [root] + re.findall(r"\w+", re.sub(r"\(\)", "", path))
        types = [cls]
        for step in names:
            nxt = []
            for t in types:
                own = self.members.get(t, {}).get(step)
                if own is not None:
                    if FILE.search(own):
                        return True
                    nxt += self.types_of(own, t)
            if not nxt:
                return False
            types = nxt
        return any(self.holds_file(t) for t in types)

    def second_stores(self, at_home):
        """(source, index) of every class that is a second store beside a document."""
        out = []
        for cls, own in self.members.items():
            if not any(LOCK.search(t) for t in own.values()):
                continue
            if any(FILE.search(t) for t in own.values()):
                continue  # the lock and file in one class: the per-source rule's
            for source, code, start in self.bodies.get(cls, []):
                if at_home(source):
                    continue
                end = BLOCKS.block_end(code, start)
                if any(self.written_through(cls, m.group(1), m.group(2))
                       for m in WRITE.finditer(code, start, end) if m.group(1) in own):
                    out.append(self.where.get(cls, (source, start)))
                    break
        return sorted(set(out))
