/*
 * Streams a multipart/form-data body into named text values and file uploads. Feed hands each
 * chunk to State::run, which moves through phases: boundary lines (Preamble, Between), a part's
 * header block (Headers), and its body (Body), until Done or Failed. Bytes not yet consumed wait
 * in pending for the next Feed. Text values are kept in memory against one budget. A file part
 * stays in memory until its size passes the remaining file budget; it is then moved to one
 * unlinked SpillFile per parser, which later spilled parts share through their FileUpload. Finish
 * comes after the last Feed, and once parsing fails every later call reports the same error.
 */
#include "webserver/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "common/posix_file.hpp"
#include "common/text.hpp"
#include "webserver/media_type.hpp"

namespace tb::webserver {

// An unlinked temporary file: it has no name on disk from the moment it exists, so it goes away
// with its descriptor whatever happens to the request or the process.
class SpillFile {
public:
    // An empty dir means the system temporary folder, or "/tmp" when that cannot be found.
    // mkostemp fills in the X's, and O_CLOEXEC keeps the descriptor out of child processes. The
    // constructor is private, hence the plain new.
    static Result<std::shared_ptr<SpillFile>> Create(const std::filesystem::path& dir) {
        std::error_code ec;
        std::filesystem::path folder = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
        if (ec || folder.empty()) {
            folder = "/tmp";
        }
        std::string name = (folder / "tb-upload-XXXXXX").string();
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            return Fail("multipart: cannot create temporary file: " + ErrnoText(errno));
        }
        ::unlink(name.c_str());
        return std::shared_ptr<SpillFile>(new SpillFile(fd));
    }

    ~SpillFile() { ::close(fd_); }
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    SpillFile(SpillFile&&) = delete;
    SpillFile& operator=(SpillFile&&) = delete;

    [[nodiscard]] std::uint64_t Size() const { return size_; }

    // Writes at the current end, and size_ grows only after the whole chunk is written, so offsets
    // handed out earlier stay valid.
    [[nodiscard]] Status Append(std::string_view data) {
        if (auto written = WriteAllAt(fd_, data, static_cast<off_t>(size_)); !written) {
            return Fail("multipart: cannot write temporary file: " + written.error().Message);
        }
        size_ += data.size();
        return {};
    }

    // Sizes above half the largest size_t are refused before any read is attempted.
    [[nodiscard]] Result<std::string> Read(std::uint64_t offset, std::uint64_t size) const {
        if (size > std::numeric_limits<std::size_t>::max() / 2) {
            return Fail("multipart: upload too large to read");
        }
        auto bytes = ReadExactlyAt(fd_, size, static_cast<off_t>(offset));
        if (!bytes) {
            return Fail("multipart: cannot read temporary file: " + bytes.error().Message);
        }
        return bytes;
    }

private:
    explicit SpillFile(int fd) : fd_(fd) {}

    int fd_;
    std::uint64_t size_ = 0;
};

// An in-memory upload returns a copy of its content; a spilled one reads its own Size bytes from
// its offset in the shared file.
Result<std::string> FileUpload::ReadAll() const {
    if (spill_ == nullptr) {
        return content_;
    }
    return spill_->Read(offset_, Size);
}

// Any parse failure is reported as the wrong content type; a boundary must be 1 to 200 characters.
Result<std::string> MultipartBoundary(std::string_view contentType) {
    auto mt = ParseMediaType(contentType);
    if (!mt || mt->Type != "multipart/form-data") {
        return Fail("request Content-Type isn't multipart/form-data");
    }
    auto it = mt->Params.find("boundary");
    if (it == mt->Params.end()) {
        return Fail("no multipart boundary param in Content-Type");
    }
    if (it->second.empty()) {
        return Fail("multipart: boundary is empty");
    }
    if (it->second.size() > 200) {
        return Fail("multipart: boundary too long");
    }
    return it->second;
}

namespace {

enum class Phase { Preamble, Between, Headers, Body, Done, Failed };

// Per-entry costs charged against the value budget, so many tiny parts cannot cost more memory
// than the budget says.
constexpr std::int64_t kEntryOverhead = 200;
constexpr std::int64_t kFileOverhead = 100;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    return s;
}

std::string_view trimBlanks(std::string_view s) {
    s = skipBlanks(s);
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Printable ASCII other than space and colon.
bool isHeaderNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':';
}

// The last path element, as a file name from a browser may carry folders.
std::string baseName(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') {
        name.remove_suffix(1);
    }
    if (name == "/") {
        return "/";
    }
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    return std::string(name);
}

}  // namespace

struct MultipartParser::State {
    // Delimiters are built once. memoryBudget covers values and in-memory files together,
    // fileBudget only in-memory files. An empty boundary marks the state Failed at once, so the
    // first Feed returns that error.
    State(std::string b, MultipartLimits l)
        : limits(std::move(l)),
          dashBoundary("--" + b),
          dashBoundaryDash("--" + b + "--"),
          nlDashBoundary("\r\n--" + b),
          memoryBudget(static_cast<std::int64_t>(limits.MaxValueMemory) +
                       static_cast<std::int64_t>(limits.MaxFileMemory)),
          fileBudget(static_cast<std::int64_t>(limits.MaxFileMemory)) {
        if (b.empty()) {
            fail("multipart: boundary is empty");
        }
    }

    MultipartLimits limits;
    // Becomes "\n" when the first boundary line ends with a bare line feed.
    std::string nl = "\r\n";
    std::string dashBoundary;
    std::string dashBoundaryDash;
    std::string nlDashBoundary;
    std::int64_t memoryBudget;
    std::int64_t fileBudget;

    Phase phase = Phase::Preamble;
    std::string error;
    std::string pending;  // bytes fed but not yet consumed, bounded by the phase's limit
    std::size_t partsRead = 0;
    // Set by the empty line between parts; after it only a boundary line may follow.
    bool expectNewPart = false;
    std::size_t headerScanned = 0;  // complete header lines already seen at the front of pending

    // The part being read.
    std::string name;
    std::string filename;
    std::vector<std::pair<std::string, std::string>> headers;
    // keep: the part has a name and is recorded; isFile: it has a file name as well.
    bool keep = false;
    bool isFile = false;
    bool bodyStarted = false;
    std::string data;
    bool spilled = false;
    // Where this part's first byte lies in the shared spill file.
    std::uint64_t spillOffset = 0;
    std::uint64_t size = 0;

    MultipartForm form;
    std::shared_ptr<SpillFile> spill;

    // Keeps the first error, drops the form and the spill reference, and frees both buffers, so a
    // failed parser holds little memory.
    void fail(std::string text) {
        if (phase == Phase::Failed) {
            return;
        }
        phase = Phase::Failed;
        error = std::move(text);
        form = {};
        spill.reset();
        data.clear();
        data.shrink_to_fit();
        pending.clear();
        pending.shrink_to_fit();
    }

    // The line includes its '\n'. Trace with boundary "xy": "--xy \r\n" matches, but "--xy--\r\n"
    // does not, since "--\r\n" is left. The line-feed switch can happen only before the first
    // part, and it also drops the CR from nlDashBoundary.
    bool isDelimiterLine(std::string_view line) {
        if (!line.starts_with(dashBoundary)) {
            return false;
        }
        const std::string_view rest = skipBlanks(line.substr(dashBoundary.size()));
        // Some senders end lines with a bare line feed; the first boundary line tells.
        if (partsRead == 0 && rest == "\n") {
            nl = "\n";
            nlDashBoundary.erase(0, 1);
        }
        return rest == nl;
    }

    // A missing line end is accepted too, so Finish can test a final line left in pending.
    bool isFinalLine(std::string_view line) const {
        if (!line.starts_with(dashBoundaryDash)) {
            return false;
        }
        const std::string_view rest = skipBlanks(line.substr(dashBoundaryDash.size()));
        return rest.empty() || rest == nl;
    }

    // Lines before the first part and between parts. False: wait for more input.
    bool stepLines(std::string_view in, std::size_t& pos) {
        while (true) {
            const std::size_t end = in.find('\n', pos);
            if (end == std::string_view::npos) {
                // An unterminated tail that has reached MaxLine fails; a shorter one waits for
                // more input.
                if (in.size() - pos >= limits.MaxLine) {
                    fail("multipart: line too long");
                }
                return false;
            }
            const std::string_view line = in.substr(pos, end + 1 - pos);
            if (line.size() > limits.MaxLine) {
                fail("multipart: line too long");
                return false;
            }
            pos = end + 1;
            if (isDelimiterLine(line)) {
                ++partsRead;
                if (partsRead > limits.MaxParts) {
                    fail("multipart: too many parts");
                    return false;
                }
                // headerScanned restarts at 0 because pending is about to hold a fresh header
                // block.
                phase = Phase::Headers;
                headerScanned = 0;
                return true;
            }
            if (isFinalLine(line)) {
                phase = Phase::Done;
                return true;
            }
            if (expectNewPart) {
                fail("multipart: unexpected line");
                return false;
            }
            if (partsRead == 0) {
                continue;  // preamble
            }
            // The line end before the delimiter, which scanBody leaves out of the body, shows up
            // here as one empty line.
            if (line == nl) {
                expectNewPart = true;
                continue;
            }
            fail("multipart: unexpected line");
            return false;
        }
    }

    bool stepHeaders(std::string_view in, std::size_t& pos) {
        // Skips lines already checked in earlier Feeds; the size limit still counts from pos, the
        // start of the whole block.
        std::size_t scan = pos + headerScanned;
        while (true) {
            const std::size_t end = in.find('\n', scan);
            if (end == std::string_view::npos) {
                if (in.size() - pos > limits.MaxPartHeaderBytes) {
                    fail("multipart: MIME header too large");
                } else {
                    headerScanned = scan - pos;
                }
                return false;
            }
            if (end + 1 - pos > limits.MaxPartHeaderBytes) {
                fail("multipart: MIME header too large");
                return false;
            }
            const std::string_view line = in.substr(scan, end + 1 - scan);
            scan = end + 1;
            // The block ends at the first empty line, with or without CR.
            if (line == "\n" || line == "\r\n") {
                break;
            }
        }
        const std::string_view block = in.substr(pos, scan - pos);
        pos = scan;
        return startPart(block);
    }

    bool startPart(std::string_view block) {
        headers.clear();
        std::size_t at = 0;
        while (true) {
            const std::size_t end = block.find('\n', at);
            // The block always ends in an empty line, so the loop breaks before find can run past
            // the end.
            std::string_view line = block.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (line.empty()) {
                break;
            }
            if (isBlank(line.front())) {
                if (headers.empty()) {
                    fail("multipart: malformed MIME header line");
                    return false;
                }
                // A folded line continues the previous value.
                std::string& value = headers.back().second;
                value += ' ';
                value += trimBlanks(line);
                continue;
            }
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                fail("multipart: malformed MIME header line");
                return false;
            }
            const std::string_view key = line.substr(0, colon);
            for (const char c : key) {
                if (!isHeaderNameChar(c)) {
                    fail("multipart: malformed MIME header line");
                    return false;
                }
            }
            if (headers.size() == limits.MaxPartHeaders) {
                fail("multipart: MIME header too large");
                return false;
            }
            headers.emplace_back(std::string(key), std::string(trimBlanks(line.substr(colon + 1))));
        }

        name.clear();
        filename.clear();
        // Only the first Content-Disposition counts. If it does not parse or is not form-data, the
        // name stays empty and the part is read but dropped.
        for (const auto& [key, value] : headers) {
            if (!EqualsIgnoreCase(key, "Content-Disposition")) {
                continue;
            }
            if (auto cd = ParseMediaType(value); cd && cd->Type == "form-data") {
                if (auto it = cd->Params.find("name"); it != cd->Params.end()) {
                    name = it->second;
                }
                if (auto it = cd->Params.find("filename");
                    it != cd->Params.end() && !it->second.empty()) {
                    filename = baseName(it->second);
                }
            }
            break;  // the first one counts
        }

        keep = !name.empty();
        isFile = keep && !filename.empty();
        bodyStarted = false;
        data.clear();
        spilled = false;
        spillOffset = 0;
        size = 0;
        // Trace: a file part named "f" with one header of 19 and 30 characters costs 1+200, then
        // 400+49+200+200+100, which is 1150 before its body.
        if (keep) {
            memoryBudget -= static_cast<std::int64_t>(name.size()) + kEntryOverhead;
            if (isFile) {
                std::int64_t headerCost = 400;
                for (const auto& [k, v] : headers) {
                    headerCost += static_cast<std::int64_t>(k.size() + v.size()) + kEntryOverhead;
                }
                memoryBudget -= headerCost + kEntryOverhead + kFileOverhead;
            }
            if (memoryBudget < 0) {
                fail("multipart: message too large");
                return false;
            }
        }
        phase = Phase::Body;
        return true;
    }

    // Where the part's body ends in `buf`: the number of bytes that surely belong to it, and
    // whether the boundary follows them. Boundary bytes that might still be completed by later
    // input are held back.
    struct Scan {
        std::size_t Data;
        bool End;
    };

    // 1: the boundary ends here; -1: it does not ("--foobar" after "--foo"); 0: need more input.
    static int matchAfter(std::string_view buf, std::size_t prefix) {
        if (buf.size() == prefix) {
            return 0;
        }
        const char c = buf[prefix];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            return 1;
        }
        if (c == '-') {
            if (buf.size() == prefix + 1) {
                return 0;
            }
            if (buf[prefix + 1] == '-') {
                return 1;
            }
        }
        return -1;
    }

    Scan scanBody(std::string_view buf) const {
        if (!bodyStarted) {
            // An empty body may stand right after the header block.
            if (buf.starts_with(dashBoundary)) {
                switch (matchAfter(buf, dashBoundary.size())) {
                    case 1:
                        return {0, true};
                    case 0:
                        return {0, false};
                    default:
                        // The delimiter lookalike is body data, so it is handed back as data and
                        // scanning goes on after it.
                        return {dashBoundary.size(), false};
                }
            }
            // A buffer that could still grow into the delimiter is held whole.
            if (std::string_view(dashBoundary).starts_with(buf)) {
                return {0, false};
            }
        }
        if (const std::size_t i = buf.find(nlDashBoundary); i != std::string_view::npos) {
            switch (matchAfter(buf.substr(i), nlDashBoundary.size())) {
                case 1:
                    return {i, true};
                case 0:
                    return {i, false};
                default:
                    // As above, the false delimiter becomes data.
                    return {i + nlDashBoundary.size(), false};
            }
        }
        if (std::string_view(nlDashBoundary).starts_with(buf)) {
            return {0, false};
        }
        // A tail that starts at the last CR (or LF) and could begin the delimiter is held back;
        // what comes before it is data.
        const std::size_t i = buf.rfind(nlDashBoundary.front());
        if (i != std::string_view::npos &&
            std::string_view(nlDashBoundary).starts_with(buf.substr(i))) {
            return {i, false};
        }
        return {buf.size(), false};
    }

    bool stepBody(std::string_view in, std::size_t& pos) {
        while (true) {
            const Scan s = scanBody(in.substr(pos));
            // Data is taken before the end is checked, so the bytes before a delimiter always
            // reach take.
            if (s.Data > 0) {
                bodyStarted = true;
                if (!take(in.substr(pos, s.Data))) {
                    return false;
                }
                pos += s.Data;
            }
            if (s.End) {
                return endPart();
            }
            // No data and no end means everything left is held back until the next Feed.
            if (s.Data == 0) {
                return false;
            }
        }
    }

    // Unnamed parts are discarded. Value bytes are charged per byte against memoryBudget, while
    // file bytes stay in data until size passes the remaining file budget (never below 0).
    bool take(std::string_view bytes) {
        if (!keep) {
            return true;
        }
        size += bytes.size();
        if (!isFile) {
            memoryBudget -= static_cast<std::int64_t>(bytes.size());
            if (memoryBudget < 0) {
                fail("multipart: message too large");
                return false;
            }
            data += bytes;
            return true;
        }
        // Trace: with 1000 bytes of file budget left, a part reaching 1001 bytes copies its
        // buffered bytes to the end of the spill file, and every later byte of it goes there too.
        if (!spilled && size > static_cast<std::uint64_t>(std::max<std::int64_t>(fileBudget, 0))) {
            if (spill == nullptr) {
                auto created = SpillFile::Create(limits.TempDir);
                if (!created) {
                    fail(created.error().Message);
                    return false;
                }
                spill = std::move(*created);
            }
            spilled = true;
            spillOffset = spill->Size();
            if (auto ok = spill->Append(data); !ok) {
                fail(ok.error().Message);
                return false;
            }
            data.clear();
            data.shrink_to_fit();
        }
        if (spilled) {
            if (auto ok = spill->Append(bytes); !ok) {
                fail(ok.error().Message);
                return false;
            }
            return true;
        }
        data += bytes;
        return true;
    }

    bool endPart() {
        if (keep && !isFile) {
            // Repeated names keep every value in order.
            form.Values[name].push_back(std::move(data));
        } else if (isFile) {
            FileUpload up;
            up.Filename = filename;
            up.Headers = std::move(headers);
            up.Size = size;
            if (spilled) {
                up.spill_ = spill;
                up.offset_ = spillOffset;
            } else {
                // An in-memory file is charged to both budgets only once it is complete, so the
                // next file sees a smaller file budget.
                fileBudget -= static_cast<std::int64_t>(size);
                memoryBudget -= static_cast<std::int64_t>(size);
                up.content_ = std::move(data);
            }
            form.Files[name].push_back(std::move(up));
        }
        data = {};
        headers.clear();
        phase = Phase::Between;
        expectNewPart = false;
        return true;
    }

    // Each step returns false when it needs more input or has failed; Done and Failed consume the
    // rest.
    void run(std::string_view in, std::size_t& pos) {
        bool more = true;
        while (more) {
            switch (phase) {
                case Phase::Preamble:
                case Phase::Between:
                    more = stepLines(in, pos);
                    break;
                case Phase::Headers:
                    more = stepHeaders(in, pos);
                    break;
                case Phase::Body:
                    more = stepBody(in, pos);
                    break;
                case Phase::Done:
                case Phase::Failed:
                    pos = in.size();  // whatever follows the final boundary is not ours
                    more = false;
                    break;
            }
        }
    }
};

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : s_(std::make_unique<State>(std::move(boundary), std::move(limits))) {}
MultipartParser::~MultipartParser() = default;
MultipartParser::MultipartParser(MultipartParser&&) noexcept = default;
MultipartParser& MultipartParser::operator=(MultipartParser&&) noexcept = default;

Status MultipartParser::Feed(std::string_view chunk) {
    State& s = *s_;
    if (s.phase == Phase::Failed) {
        return Fail(s.error);
    }
    std::size_t pos = 0;
    // With nothing pending, the chunk is parsed in place and only its unconsumed tail is copied.
    // Otherwise it is appended, and the consumed prefix is erased after run, which reads pending
    // through views and so must not see it change.
    if (s.pending.empty()) {
        s.run(chunk, pos);
        if (s.phase != Phase::Failed) {
            s.pending.assign(chunk.substr(pos));
        }
    } else {
        s.pending.append(chunk);
        s.run(s.pending, pos);
        if (s.phase != Phase::Failed) {
            s.pending.erase(0, pos);
        }
    }
    if (s.phase == Phase::Failed) {
        return Fail(s.error);
    }
    return {};
}

Result<MultipartForm> MultipartParser::Finish() {
    State& s = *s_;
    if (s.phase == Phase::Failed) {
        return Fail(s.error);
    }
    // A final boundary without its line end is a proper end of the body.
    if ((s.phase == Phase::Preamble || s.phase == Phase::Between) && s.isFinalLine(s.pending)) {
        s.phase = Phase::Done;
    }
    if (s.phase != Phase::Done) {
        s.fail("multipart: unexpected EOF");
        return Fail(s.error);
    }
    // Uploads keep their own reference to the spill file; the parser drops its own.
    s.spill.reset();
    s.pending.clear();
    return std::move(s.form);
}

// A body held whole, parsed with one Feed and Finish.
Result<MultipartForm> ParseMultipart(std::string_view boundary, std::string_view body,
                                     MultipartLimits limits) {
    MultipartParser parser(std::string(boundary), std::move(limits));
    if (auto ok = parser.Feed(body); !ok) {
        return tl::unexpected(ok.error());
    }
    return parser.Finish();
}

}  // namespace tb::webserver
