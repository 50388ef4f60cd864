/*
 * Judges from a file's mode, attributes and bytes, without running it, whether a preloaded library
 * could supply its clock. ProgramReach turns the name into a path and loops: FileReach judges one
 * file and, for a script, hands back the interpreter that becomes the next file, until a file is
 * not a script or cannot be reached. For anything but a script, FileReach checks the privilege
 * marks, then gives ImageUnreachable a function that reads the open file. There every offset and
 * size taken from the image goes through Image, which checks it against the file's size. Nothing
 * is kept between calls.
 */
#include "vlxsim/cli/run/ProgramReach.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vlxsim::cli::run {
namespace {

// What the kernel reads of a script's first line (BINPRM_BUF_SIZE), and how deep it follows
// interpreters that are scripts themselves.
constexpr std::size_t kScriptHead = 256;
constexpr int kDeepestInterpreter = 4;

// Bounds on what is read of an image: the kernel's own bound on the program headers, and ours on
// the rest, well past any real program's.
constexpr std::uint64_t kMostProgramHeaderBytes = 65536;
constexpr std::uint64_t kMostInterpreterPath = 4096;
constexpr std::uint64_t kMostNoteBytes = 1 << 20;  // of all the notes together
// The count and the entry size are 16-bit fields, so the largest 64-bit table, 65535 headers of 64
// bytes, takes 4194240 bytes and just fits in these 4194304.
constexpr std::uint64_t kMostSectionHeaderBytes = 4 << 20;
constexpr std::uint64_t kMostSectionNameBytes = 1 << 20;

#if defined(__x86_64__)
constexpr unsigned kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kOwnMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned kOwnMachine = EM_386;
#elif defined(__arm__)
constexpr unsigned kOwnMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kOwnMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr unsigned kOwnMachine = EM_PPC64;
#else
#error "the machine of this build is not named here"
#endif
constexpr unsigned kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned kOwnData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// The section names and the note that Go's linker writes into every program it links.
constexpr std::array<std::string_view, 3> kGoSections = {".note.go.buildid", ".go.buildinfo",
                                                         ".gopclntab"};
constexpr std::uint32_t kGoBuildIdNote = 4;

// An image's fields, read in its own byte order and word size.
class Image {
  public:
    // Keeps a reference to the reading function, not a copy, so that function must outlive the
    // Image.
    Image(const ReadAt& read, std::uint64_t size) : m_read(read), m_size(size) {}

    // The offset is compared first so that the subtraction cannot wrap, and the sum of the two,
    // which could, is not formed. With a size of 100, offset 90 leaves 10, so a read of 20 fails
    // before the file is touched. A read of zero bytes inside the file succeeds without calling
    // the reader, which is what an empty name table needs.
    bool Read(std::uint64_t offset, std::uint64_t size, void* out) const {
        if (offset > m_size || size > m_size - offset) {
            return false;
        }
        return size == 0 || m_read(offset, static_cast<std::size_t>(size), out);
    }
    std::uint64_t Size() const { return m_size; }

    // Must be called before a field wider than one byte is read: until then the order is
    // little-endian, whatever the image says.
    void SetOrder(bool bigEndian) { m_bigEndian = bigEndian; }
    // An unsigned field of `width` bytes at `at` of `bytes`.
    std::uint64_t Field(const unsigned char* bytes, std::size_t at, std::size_t width) const {
        // Gathers from the most significant byte down, so the host's own byte order plays no part.
        // The bytes 3e 00 read as little-endian give 0x00, then 0x3e, which is 62; as big-endian
        // they give 0x3e00. The bounds of `bytes` are the caller's to check, and a width above 8
        // would lose the high bytes.
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const unsigned char byte = bytes[m_bigEndian ? at + i : at + width - 1 - i];
            value = value << 8 | byte;
        }
        return value;
    }

  private:
    const ReadAt& m_read;
    std::uint64_t m_size;
    bool m_bigEndian = false;
};

// The sizes ELF fixes for each word size. They also serve as the stride through the tables, which
// holds because an image whose header states another entry size is turned away first.
struct Layout {
    bool wide;  // 64-bit
    std::size_t headerSize, programHeaderSize, sectionHeaderSize;
};

constexpr Layout kNarrow{false, 52, 32, 40};
constexpr Layout kWide{true, 64, 56, 64};

struct Header {
    unsigned type, machine;
    std::uint64_t programHeaders, sectionHeaders;
    unsigned programHeaderSize, programHeaderCount;
    unsigned sectionHeaderSize, sectionHeaderCount, sectionNames;
};

// `bytes` must hold layout.headerSize bytes. The entry point and the two table offsets are one
// word each from byte 24 on, so everything after them moves with the word size: the program header
// offset is at 32 in a 64-bit image and 28 in a 32-bit one, and the run of 16-bit sizes starts at
// 24 + 3 * 8 + 6 = 54 or 24 + 3 * 4 + 6 = 42.
Header ReadHeader(const Image& image, const Layout& layout, const unsigned char* bytes) {
    Header header{};
    header.type = static_cast<unsigned>(image.Field(bytes, 16, 2));
    header.machine = static_cast<unsigned>(image.Field(bytes, 18, 2));
    const std::size_t word = layout.wide ? 8 : 4;
    header.programHeaders = image.Field(bytes, 24 + word, word);
    header.sectionHeaders = image.Field(bytes, 24 + 2 * word, word);
    const std::size_t sizes = 24 + 3 * word + 6;  // after e_flags and e_ehsize
    header.programHeaderSize = static_cast<unsigned>(image.Field(bytes, sizes, 2));
    header.programHeaderCount = static_cast<unsigned>(image.Field(bytes, sizes + 2, 2));
    header.sectionHeaderSize = static_cast<unsigned>(image.Field(bytes, sizes + 4, 2));
    header.sectionHeaderCount = static_cast<unsigned>(image.Field(bytes, sizes + 6, 2));
    header.sectionNames = static_cast<unsigned>(image.Field(bytes, sizes + 8, 2));
    return header;
}

struct Segment {
    std::uint32_t type;
    std::uint64_t offset, fileSize, align;
};

// The two layouts differ in order as well as in width: the 64-bit one has the flags right after
// the type, so its offset is at 8, while the 32-bit one has the offset there, at 4, and the flags
// near the end.
Segment ReadSegment(const Image& image, const Layout& layout, const unsigned char* bytes) {
    Segment segment{};
    segment.type = static_cast<std::uint32_t>(image.Field(bytes, 0, 4));
    if (layout.wide) {
        segment.offset = image.Field(bytes, 8, 8);
        segment.fileSize = image.Field(bytes, 32, 8);
        segment.align = image.Field(bytes, 48, 8);
    } else {
        segment.offset = image.Field(bytes, 4, 4);
        segment.fileSize = image.Field(bytes, 16, 4);
        segment.align = image.Field(bytes, 28, 4);
    }
    return segment;
}

// Whether the notes of a PT_NOTE segment (read into `notes`) hold Go's build id.
bool HoldsGoNote(const Image& image, const std::vector<unsigned char>& notes, std::uint64_t align) {
    // Any alignment but 8, including 0 and 1, counts as 4, so the division below cannot be by
    // zero.
    const std::uint64_t step = align == 8 ? 8 : 4;
    const auto padded = [step](std::uint64_t n) { return (n + step - 1) / step * step; };
    // Each note is three 4-byte fields, the name, then the description, both padded to the step.
    // With a step of 4, a name of 4 bytes and a description of 83 put the description at 12 + 4 =
    // 16 and the next note at 16 + 84 = 100.
    std::uint64_t at = 0;
    // `at` stays within the notes, as the check at the end of the loop keeps it, so this
    // subtraction does not wrap.
    while (notes.size() - at >= 12) {
        const std::uint64_t nameSize = image.Field(notes.data(), at, 4);
        const std::uint64_t descriptionSize = image.Field(notes.data(), at + 4, 4);
        const std::uint64_t type = image.Field(notes.data(), at + 8, 4);
        const std::uint64_t name = at + 12;
        if (nameSize > notes.size() - name) {
            return false;
        }
        // The type alone is not enough, since each note name numbers its types for itself. The
        // comparison includes the terminating zero, so a longer name that starts with "Go" does
        // not match.
        if (type == kGoBuildIdNote && nameSize >= 3 &&
            std::memcmp(notes.data() + name, "Go\0", 3) == 0) {
            return true;
        }
        const std::uint64_t description = name + padded(nameSize);
        if (description > notes.size() || descriptionSize > notes.size() - description) {
            return false;
        }
        at = description + padded(descriptionSize);
        // Padding may carry `at` past the end when the last description is not padded out in the
        // file; no further note can follow then.
        if (at > notes.size()) {
            return false;
        }
    }
    return false;
}

// The name of the Go section the image has, or none (none also when its sections cannot be read:
// a stripped table is no sign either way).
std::optional<std::string_view> GoSection(const Image& image, const Layout& layout,
                                          const Header& header) {
    // The index of the name section must be inside the table, as it is used below without another
    // check. The index 65535, by which ELF says the real one is kept elsewhere, fails here too,
    // since the count is at most 65535.
    if (header.sectionHeaders == 0 || header.sectionHeaderSize != layout.sectionHeaderSize ||
        header.sectionHeaderCount == 0 || header.sectionNames >= header.sectionHeaderCount) {
        return std::nullopt;
    }
    const std::uint64_t tableBytes =
        std::uint64_t{header.sectionHeaderCount} * header.sectionHeaderSize;
    if (tableBytes > kMostSectionHeaderBytes) {
        return std::nullopt;
    }
    std::vector<unsigned char> table(tableBytes);
    if (!image.Read(header.sectionHeaders, tableBytes, table.data())) {
        return std::nullopt;
    }
    const auto section = [&](unsigned index) {
        return table.data() + index * layout.sectionHeaderSize;
    };
    const std::size_t word = layout.wide ? 8 : 4;
    const unsigned char* names = section(header.sectionNames);
    // Past the 4-byte name and type come the flags and the address, one word each, then the offset
    // and the size: bytes 24 and 32 in a 64-bit header, 16 and 20 in a 32-bit one.
    const std::uint64_t namesOffset = image.Field(names, 8 + 2 * word, word);
    // A larger name table is cut at the bound rather than given up: sections whose names start
    // past the cut are skipped below, the others still count.
    const std::uint64_t namesSize =
        std::min(image.Field(names, 8 + 3 * word, word), kMostSectionNameBytes);
    std::vector<unsigned char> nameTable(namesSize);
    if (!image.Read(namesOffset, namesSize, nameTable.data())) {
        return std::nullopt;
    }
    for (unsigned i = 0; i < header.sectionHeaderCount; ++i) {
        const std::uint64_t name = image.Field(section(i), 0, 4);
        if (name >= nameTable.size()) {
            continue;
        }
        // The table need not end in a zero byte, so the name is searched for its end within the
        // bytes read; without one it runs to the end of the table.
        const char* start = reinterpret_cast<const char*>(nameTable.data() + name);
        const std::string_view rest(start, nameTable.size() - name);
        const std::string_view found = rest.substr(0, rest.find('\0'));
        for (const std::string_view go : kGoSections) {
            if (found == go) {
                // Returns the constant's view, not `found`, which points into a buffer freed on
                // return.
                return go;
            }
        }
    }
    return std::nullopt;
}

constexpr std::string_view kGoWhy = "its runtime reads the time without the C library";
constexpr std::string_view kSecureWhy = "the loader ignores LD_PRELOAD for it";

// "/usr/bin/env" gives "env"; a path without a slash is its own base name, and one that ends in a
// slash gives an empty one.
std::string_view BaseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A name read from the file, for a one-line reason: each control or non-ASCII byte as \xNN.
std::string Printable(std::string_view name) {
    std::string printable;
    for (const char c : name) {
        // A plain char may be signed, and a byte such as 0xc3 would then be negative and index the
        // digits wrongly. The backslash is escaped as well, so that text in the file that looks
        // like an escape cannot be taken for one: a newline becomes \x0a, a backslash \x5c.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '\\') {
            static constexpr char kDigits[] = "0123456789abcdef";
            printable += "\\x";
            printable += kDigits[byte >> 4];
            printable += kDigits[byte & 0xf];
        } else {
            printable += c;
        }
    }
    return printable;
}

bool StartsWith(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// Where posix_spawnp finds `name`: the first regular, executable file of that name along the
// search path (an empty entry is the working folder).
std::optional<std::string> LookUp(const std::string& name, const char* searchPath) {
    // A name with a slash is not searched for and not checked here; FileReach reports it if it is
    // missing.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    if (name.empty()) {
        return std::nullopt;
    }
    const std::string_view path = searchPath != nullptr ? searchPath : "/bin:/usr/bin";
    std::size_t start = 0;
    // The bound is inclusive so that an empty last entry counts: in "/bin:" the first entry is
    // bytes 0 to 4, and the second starts at 5, the size, and is the working folder. An empty
    // search path is likewise one empty entry.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string folder(path.substr(start, end - start));
        const std::string candidate = folder.empty() ? name : folder + "/" + name;
        struct stat status {};
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The program `env` runs from a script's "#!/usr/bin/env [-S] NAME ..." line.
std::optional<std::string> EnvProgram(const std::string& argument) {
    // Takes the first word that is neither an option nor a variable setting. For "-S FOO=1 python3
    // -u" the "-S" is cut off, "FOO=1" is passed over for its "=", and "python3" is the answer.
    // None when no such word is left.
    std::string_view rest = argument;
    if (StartsWith(rest, "-S")) {
        rest.remove_prefix(2);
    }
    while (!rest.empty()) {
        const std::size_t skip = rest.find_first_not_of(" \t");
        if (skip == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(skip);
        const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
        rest.remove_prefix(word.size());
        if (!StartsWith(word, "-") && word.find('=') == std::string_view::npos) {
            return std::string(word);
        }
    }
    return std::nullopt;
}

Reach Refused(std::string why, const std::string& path) {
    return {Reach::Verdict::kRefused, std::move(why), path};
}

Reach NotRunnable(std::string why, const std::string& path) {
    return {Reach::Verdict::kNotRunnable, std::move(why), path};
}

// The verdict on one file the kernel would execute, with the script it names followed in
// `interpreter`.
Reach FileReach(const std::string& path, std::optional<Interpreter>* interpreter) {
    // Looked at by name before it is opened, because opening a device or a pipe can itself have
    // effects.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return NotRunnable(std::strerror(errno), path);
    }
    if (!S_ISREG(status.st_mode)) {
        return NotRunnable("not a regular file", path);
    }
    // Non-blocking, so that a pipe put at this path since the stat does not hang the open, and
    // without taking a terminal as the controlling one. A file that cannot be opened for reading
    // is refused rather than called not runnable: execute permission alone is enough to run it,
    // but its image cannot be judged.
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) {
        return Refused(std::string("cannot be read: ") + std::strerror(errno), path);
    }
    // The path may name another file by now, so the type is checked again on the descriptor; the
    // mode, the attributes and the size used from here on all belong to the file actually opened.
    struct stat opened {};
    if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(file);
        return NotRunnable("not a regular file", path);
    }
    char head[kScriptHead];
    const ssize_t headSize = pread(file, head, sizeof head, 0);
    if (headSize < 0) {
        // Kept before close, which may set errno itself.
        const int error = errno;
        close(file);
        return Refused(std::string("cannot be read: ") + std::strerror(error), path);
    }
    const std::string_view start(head, static_cast<std::size_t>(headSize));
    if (StartsWith(start, "#!")) {
        close(file);
        *interpreter = ScriptInterpreter(start);
        if (!*interpreter) {
            return NotRunnable("a script that names no interpreter", path);
        }
        // Reached only for the script itself: the caller sees the interpreter filled in and goes
        // on to judge that file.
        return {Reach::Verdict::kReached, "", path};  // the interpreter decides
    }
    // The set-id bits count on a program, not on a script (Linux ignores them there).
    if ((opened.st_mode & S_ISUID) != 0) {
        close(file);
        return Refused(std::string("set-uid: ").append(kSecureWhy), path);
    }
    // Set-gid takes effect only together with group execute; without it Linux runs the program
    // under the caller's group, and the loader is not in secure mode.
    if ((opened.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        close(file);
        return Refused(std::string("set-gid: ").append(kSecureWhy), path);
    }
    // With no buffer the call returns the attribute's size, so a positive result means
    // capabilities are set. A failure, as when the attribute is absent or the file system has
    // none, counts as no capabilities.
    if (fgetxattr(file, "security.capability", nullptr, 0) > 0) {
        close(file);
        return Refused(std::string("has file capabilities: ").append(kSecureWhy), path);
    }
    // Uses the descriptor, so it is good only until the close below. A short read is continued
    // from where it stopped; the end of the file before `size` bytes, as when the file has shrunk
    // since fstat, is a failure.
    const ReadAt read = [file](std::uint64_t offset, std::size_t size, void* out) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = pread(file, static_cast<char*>(out) + done, size - done,
                                      static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    };
    std::optional<std::string> why =
        ImageUnreachable(read, static_cast<std::uint64_t>(opened.st_size));
    close(file);
    if (why) {
        return Refused(std::move(*why), path);
    }
    return {Reach::Verdict::kReached, "", path};
}

}  // namespace

std::optional<Interpreter> ScriptInterpreter(std::string_view head) {
    if (!StartsWith(head, "#!")) {
        return std::nullopt;
    }
    // The bound counts the "#!" too, so at most 254 bytes of the line remain.
    std::string_view line = head.substr(2, kScriptHead - 2);
    const std::size_t newline = line.find('\n');
    if (newline != std::string_view::npos) {
        line = line.substr(0, newline);
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && blank(line.front())) {
        line.remove_prefix(1);
    }
    // Trailing zeros go with the blanks, so a buffer padded with zeros gives the same result as
    // the bare line.
    while (!line.empty() && (blank(line.back()) || line.back() == '\0')) {
        line.remove_suffix(1);
    }
    std::size_t end = 0;
    while (end < line.size() && !blank(line[end]) && line[end] != '\0') {
        ++end;
    }
    if (end == 0) {
        return std::nullopt;
    }
    // All that follows the path is one argument, spaces included: "#!/usr/bin/env -S python3 -u"
    // gives the path "/usr/bin/env" and the argument "-S python3 -u". EnvProgram splits it
    // further.
    Interpreter interpreter{std::string(line.substr(0, end)), ""};
    std::string_view argument = line.substr(end);
    while (!argument.empty() && blank(argument.front())) {
        argument.remove_prefix(1);
    }
    interpreter.argument = std::string(argument.substr(0, argument.find('\0')));
    return interpreter;
}

std::optional<std::string> ImageUnreachable(const ReadAt& read, std::uint64_t fileSize) {
    Image image(read, fileSize);
    unsigned char identity[EI_NIDENT];
    if (!image.Read(0, sizeof identity, identity) || std::memcmp(identity, ELFMAG, SELFMAG) != 0) {
        return "not an ELF program the loader runs";
    }
    // Single bytes, so they can be read before the byte order is known; they are what decides it
    // and the layout.
    const unsigned wordClass = identity[EI_CLASS];
    const unsigned data = identity[EI_DATA];
    if ((wordClass != ELFCLASS32 && wordClass != ELFCLASS64) ||
        (data != ELFDATA2LSB && data != ELFDATA2MSB)) {
        return "not an ELF program the loader runs (an unknown word size or byte order)";
    }
    image.SetOrder(data == ELFDATA2MSB);
    const Layout& layout = wordClass == ELFCLASS64 ? kWide : kNarrow;
    // Large enough for the longer of the two headers, the 64-bit one.
    unsigned char bytes[64];
    if (!image.Read(0, layout.headerSize, bytes)) {
        return "a damaged ELF (shorter than its header)";
    }
    const Header header = ReadHeader(image, layout, bytes);
    // Position-independent programs have the type of a shared object, so both types are let
    // through.
    if (header.type != ET_EXEC && header.type != ET_DYN) {
        return "not an ELF program the loader runs (an object or core file)";
    }
    // Both factors are 16-bit fields, so the product cannot overflow 64 bits. The bound allows
    // 1170 headers of 56 bytes, or 2048 of 32.
    const std::uint64_t tableBytes =
        std::uint64_t{header.programHeaderCount} * header.programHeaderSize;
    if (header.programHeaderSize != layout.programHeaderSize || header.programHeaderCount == 0 ||
        tableBytes > kMostProgramHeaderBytes) {
        return "a damaged ELF (its program header table is malformed)";
    }
    std::vector<unsigned char> table(tableBytes);
    if (!image.Read(header.programHeaders, tableBytes, table.data())) {
        return "a damaged ELF (its program headers lie past its end)";
    }
    std::optional<std::string> loader;
    bool dynamic = false;
    bool goNote = false;
    std::uint64_t noteBytes = 0;
    for (unsigned i = 0; i < header.programHeaderCount; ++i) {
        const Segment segment =
            ReadSegment(image, layout, table.data() + i * layout.programHeaderSize);
        if (segment.type == PT_INTERP) {
            // The zero check also makes path.back() below valid.
            if (segment.fileSize == 0 || segment.fileSize > kMostInterpreterPath) {
                return "a damaged ELF (its program interpreter is malformed)";
            }
            std::string path(segment.fileSize, '\0');
            if (!image.Read(segment.offset, segment.fileSize, path.data())) {
                return "a damaged ELF (its program interpreter lies past its end)";
            }
            if (path.back() != '\0') {
                return "a damaged ELF (its program interpreter is malformed)";
            }
            // Drops the terminator and whatever follows the first zero: the 28 bytes of
            // "/lib64/ld-linux-x86-64.so.2" with its zero become a path of 27.
            path.resize(std::strlen(path.c_str()));
            loader = path;
        } else if (segment.type == PT_DYNAMIC) {
            dynamic = true;
        } else if (segment.type == PT_NOTE && !goNote && segment.fileSize >= 12 &&
                   segment.fileSize <= kMostNoteBytes - noteBytes) {
            // Counted before the read, so one allowance covers all note segments and the
            // subtraction in the condition cannot wrap. Of two segments of 600000 bytes, the
            // second finds 448576 left and is skipped, which does not make the image damaged.
            noteBytes += segment.fileSize;
            std::vector<unsigned char> notes(segment.fileSize);
            goNote = image.Read(segment.offset, segment.fileSize, notes.data()) &&
                     HoldsGoNote(image, notes, segment.align);
        }
    }
    // Go comes before the checks on linking: a statically linked Go program then gets the more
    // telling reason, and a dynamically linked one, which could pass every check below, is still
    // caught.
    if (goNote) {
        return std::string("a Go program (its build id note): ").append(kGoWhy);
    }
    if (const std::optional<std::string_view> section = GoSection(image, layout, header)) {
        return std::string("a Go program (its ")
            .append(*section)
            .append(" section): ")
            .append(kGoWhy);
    }
    // Without an interpreter the kernel starts the program directly, and no loader is there to act
    // on LD_PRELOAD.
    if (!loader) {
        return "statically linked (no program interpreter)";
    }
    if (!dynamic) {
        return "statically linked (no dynamic section)";
    }
    // The word size is compared before the machine so that, for example, a 32-bit program on a
    // 64-bit build is described by its size and not by a machine number.
    if (wordClass != kOwnClass) {
        return std::string("a ") + (wordClass == ELFCLASS64 ? "64" : "32") +
               "-bit program; the clock's interposer is " +
               (kOwnClass == ELFCLASS64 ? "64" : "32") + "-bit";
    }
    if (data != kOwnData || header.machine != kOwnMachine) {
        return "built for another machine (ELF machine " + std::to_string(header.machine) + ")";
    }
    // Only the base name counts, so the loader may be in any folder. "/lib64/ld-linux-x86-64.so.2"
    // passes, while "/lib/ld-musl-x86_64.so.1" does not, as it belongs to another C library. The
    // path comes from the image, so it is made printable for the reason.
    const std::string_view name = BaseName(*loader);
    if (!StartsWith(name, "ld-linux") && !StartsWith(name, "ld64.so") &&
        !StartsWith(name, "ld.so")) {
        return "loaded by " + Printable(*loader) +
               ", not the C library's loader the clock's interposer is built for";
    }
    return std::nullopt;
}

Reach ProgramReach(const std::string& program, const char* searchPath) {
    const std::optional<std::string> found = LookUp(program, searchPath);
    if (!found) {
        return NotRunnable("not found", program);
    }
    std::string path = *found;
    // Grows with each step, so the reason shows the way to the file that failed: a script run by a
    // statically linked "tool" gives "its interpreter tool: statically linked (no program
    // interpreter)".
    std::string prefix;  // "its interpreter X: " for each script followed
    for (int depth = 0;; ++depth) {
        // Fresh for each file: left empty, it tells that the file was not a script and that its
        // verdict is final.
        std::optional<Interpreter> interpreter;
        Reach reach = FileReach(path, &interpreter);
        if (reach.verdict != Reach::Verdict::kReached || !interpreter) {
            reach.why = prefix + reach.why;
            // The path reported is the file the scenario named, even when an interpreter further
            // on decided the verdict.
            reach.path = *found;
            if (reach.verdict == Reach::Verdict::kReached) {
                reach.why.clear();
            }
            return reach;
        }
        // The first file has depth 0, so four interpreters are followed, and a script at depth 4
        // ends the loop. This is also what stops a script that names itself.
        if (depth == kDeepestInterpreter) {
            return NotRunnable(prefix + "scripts nested past the kernel's bound", *found);
        }
        std::string next = interpreter->path;
        if (BaseName(next) == "env") {
            // env runs the name it is given from PATH: that program is the one to reach.
            const std::optional<std::string> named = EnvProgram(interpreter->argument);
            // Uses the caller's search path, as env will when it runs. If no name is given or none
            // is found, env itself is judged as an ordinary interpreter below.
            const std::optional<std::string> onPath =
                named ? LookUp(*named, searchPath) : std::nullopt;
            if (onPath) {
                prefix += "its interpreter " + Printable(*named) + ": ";
                path = *onPath;
                continue;
            }
        }
        prefix += "its interpreter " + Printable(next) + ": ";
        // Used as it stands, without a search: the kernel does not look an interpreter up on PATH.
        path = next;
    }
}

}  // namespace vlxsim::cli::run
