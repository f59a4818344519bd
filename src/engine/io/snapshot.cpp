/*
 * Turns a simulation into a self-contained byte string and back. Writing runs a Writer over a
 * buffer sized by snapshot_size and ends with a CRC-32 of the bytes before it. Loading walks the
 * same layout with a Reader, which checks no bounds itself, so load_snapshot first settles the
 * length, then the checksum, then the consistency of the fields, and only then builds a simulation
 * and overwrites its engine, ring buffers and views. Both directions go through for_each_field, so
 * the parameter order cannot differ between them.
 */
#include "io/snapshot.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#ifndef MURMUREX_VERSION
#error "MURMUREX_VERSION must name the version this engine is built as"
#endif

// Fields are copied in host byte order, and crc32 also loads its words that way, so both depend on
// this check.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "snapshots are little-endian and written with plain copies");

namespace murmurex {

namespace {

constexpr char kMagic[8] = {'M', 'R', 'M', 'X', 'S', 'N', 'A', 'P'};
constexpr std::size_t kStateWords = 624;
constexpr std::size_t kChecksumBytes = 4;
// Doubles per agent and ring frame: five state columns and two timers.
constexpr std::uint64_t kValuesPerAgentFrame = 7;

// t[0] is the ordinary byte-at-a-time table; t[s][i] is the CRC contribution of byte i when s more
// bytes follow it.
struct CrcTables {
    std::uint32_t t[8][256];
};

constexpr CrcTables make_crc_tables() {
    CrcTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Bits are consumed lowest first, so the register shifts right and the polynomial is in
        // its reflected form.
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        tables.t[0][i] = c;
    }
    // Each table extends the previous one by a zero byte, so t[0] must be complete before this
    // loop starts.
    for (int i = 0; i < 256; ++i) {
        for (int s = 1; s < 8; ++s) {
            tables.t[s][i] = (tables.t[s - 1][i] >> 8) ^ tables.t[0][tables.t[s - 1][i] & 0xFFu];
        }
    }
    return tables;
}

constexpr CrcTables kCrc = make_crc_tables();

// Writes fields one after the other; the caller sized the target.
class Writer {
public:
    explicit Writer(char* out) : out_(out) {}
    template <typename T>
    void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(out_, &value, sizeof(T));
        out_ += sizeof(T);
    }
    void put_bytes(const void* data, std::size_t size) {
        // memcpy must not be given a null pointer even for zero bytes, so an empty block skips the
        // call.
        if (size != 0) std::memcpy(out_, data, size);
        out_ += size;
    }
    char* position() const { return out_; }

private:
    char* out_;
};

// Reads fields in order from bytes whose length was checked beforehand.
class Reader {
public:
    explicit Reader(const char* in) : in_(in) {}
    template <typename T>
    T get() {
        T value;
        // The layout has no padding, so a field may sit at an unaligned address; memcpy reads it
        // where a pointer cast would be undefined.
        std::memcpy(&value, in_, sizeof(T));
        in_ += sizeof(T);
        return value;
    }
    // Returns a pointer into the input instead of a copy, so it is valid only as long as the input
    // bytes are. It also serves to skip a field.
    const char* take(std::size_t size) {
        const char* at = in_;
        in_ += size;
        return at;
    }

private:
    const char* in_;
};

// Every field of the record in declaration order: the snapshot stores each at
// its own width, so the record's padding never reaches the bytes.
template <typename Visit>
constexpr void for_each_field(Parameters& p, Visit&& visit) {
    visit(p.kN_BIRDS);
    visit(p.kM);
    visit(p.kDELAY);
    visit(p.kPT);
    visit(p.kPD);
    visit(p.kRT);
    visit(p.kREP);
    visit(p.kALI);
    visit(p.kATT);
    visit(p.kTIMESTEP);
    visit(p.kPROBABILITY);
    visit(p.kEPSILON);
    visit(p.kBUFFER_CYCLES);
    visit(p.kRESERVED_1);
    visit(p.kROUNDS);
    visit(p.kRESERVED_2);
    visit(p.kRESERVED_3);
    visit(p.kRESERVED_4);
    visit(p.kRESERVED_5);
    visit(p.kRESERVED_6);
    visit(p.kRESERVED_7);
    visit(p.kRESERVED_8);
    visit(p.kRESERVED_9);
    visit(p.kRESERVED_10);
    visit(p.kRESERVED_11);
    visit(p.kBOX_SIZE);
}

// Adds the stored widths, not sizeof(Parameters), which could include padding: 8 int32, 12 double
// and 6 float fields give 32 + 96 + 24 = 152 bytes.
constexpr std::size_t parameter_bytes() {
    Parameters p;
    std::size_t total = 0;
    for_each_field(p, [&total](const auto& field) { total += sizeof(field); });
    return total;
}

// The sum is 8 + 4 + 16 + 12 + 152 + 4 + 2496 + 4 = 2696. Adding a parameter or changing its width
// breaks this check, a sign that the format itself has changed.
static_assert(kSnapshotHeaderBytes == sizeof(kMagic) + 4 + kSnapshotVersionBytes + 3 * 4 +
                                          parameter_bytes() + 4 + 4 * kStateWords + 4,
              "the documented header size follows from its fields");

std::invalid_argument refused(const std::string& why) {
    return std::invalid_argument("not a usable murmurex snapshot: " + why);
}

// Total bytes of a snapshot of n agents and f frames, or 0 when that
// overflows (no real snapshot is that long).
std::uint64_t expected_size(std::int32_t n, std::int32_t f) {
    const auto agents = static_cast<std::uint64_t>(n);
    const auto frames = static_cast<std::uint64_t>(f);
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 2;
    // Tests by division so that the test itself cannot overflow; halving the maximum leaves room
    // for the header and checksum. f must not be zero here. For n = 200 and f = 2 the result is
    // 2696 + 56 * 400 + 4 = 25100.
    if (agents > limit / frames / (8 * kValuesPerAgentFrame)) return 0;
    return kSnapshotHeaderBytes + 8 * kValuesPerAgentFrame * agents * frames + kChecksumBytes;
}

// Points the four views at slot `slot` and its successor, as advance_history
// leaves them after moving onto `slot`.
void point_ring_at(Simulation2d& sim, std::int32_t slot) {
    const std::int32_t frames = sim.params.kBUFFER_CYCLES + 1;
    const auto n = static_cast<std::ptrdiff_t>(sim.params.kN_BIRDS);
    // The successor wraps around: with 2 frames, slot 1 is followed by slot 0.
    const std::int32_t next_slot = (slot + 1) % frames;
    sim.current_slot = slot;
    // Offsets count doubles, not bytes: with n = 200, slot 1 starts at 1000 in the state buffer
    // and at 400 in the timer buffer.
    sim.current_state.data = sim.state_buffer.data() + 5 * n * slot;
    sim.current_timers.data = sim.timer_buffer.data() + 2 * n * slot;
    sim.next_state.data = sim.state_buffer.data() + 5 * n * next_slot;
    sim.next_timers.data = sim.timer_buffer.data() + 2 * n * next_slot;
}

}  // namespace

std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    const auto& t = kCrc.t;
    // The complement here undoes the one on return, which is what lets a previous result be passed
    // in to continue a running CRC.
    crc = ~crc;
    // Slicing by 8: one table lookup per byte, eight independent ones per word.
    while (size >= 8) {
        std::uint32_t one;
        std::uint32_t two;
        // memcpy allows any alignment of the input; the first byte lands in the low bits of the
        // word.
        std::memcpy(&one, p, 4);
        std::memcpy(&two, p + 4, 4);
        one ^= crc;
        // The first byte of the eight has seven after it and uses t[7], the last has none and uses
        // t[0]. Only the first word is mixed with the old CRC, as 32 bits cover just four bytes.
        crc = t[7][one & 0xFFu] ^ t[6][(one >> 8) & 0xFFu] ^ t[5][(one >> 16) & 0xFFu] ^
              t[4][one >> 24] ^ t[3][two & 0xFFu] ^ t[2][(two >> 8) & 0xFFu] ^
              t[1][(two >> 16) & 0xFFu] ^ t[0][two >> 24];
        p += 8;
        size -= 8;
    }
    while (size-- != 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFFu];
    return ~crc;
}

std::string_view snapshot_writer_version() { return MURMUREX_VERSION; }

std::size_t snapshot_size(const Simulation2d& sim) {
    return static_cast<std::size_t>(
        expected_size(sim.params.kN_BIRDS, sim.params.kBUFFER_CYCLES + 1));
}

void write_snapshot(const Simulation2d& sim, char* out) {
    const std::int32_t n = sim.params.kN_BIRDS;
    const std::int32_t frames = sim.params.kBUFFER_CYCLES + 1;
    Writer w(out);
    w.put_bytes(kMagic, sizeof(kMagic));
    w.put(kSnapshotFormat);
    char version[kSnapshotVersionBytes] = {};
    const std::string_view ours = snapshot_writer_version();
    // sizeof counts the terminating NUL, so the version has at most 15 characters and at least one
    // NUL always follows it in the field.
    static_assert(sizeof(MURMUREX_VERSION) <= kSnapshotVersionBytes, "version too long");
    std::memcpy(version, ours.data(), ours.size());
    w.put_bytes(version, sizeof(version));
    w.put(n);
    w.put(frames);
    w.put(sim.frame_capacity());
    // for_each_field takes a mutable reference, so the const simulation's parameters are copied
    // first.
    Parameters params = sim.params;
    for_each_field(params, [&w](const auto& field) { w.put(field); });
    std::array<std::uint32_t, kStateWords> words{};
    std::uint32_t index = 0;
    sim.rng.save_state(words.data(), index);
    w.put(index);
    w.put_bytes(words.data(), sizeof(words));
    w.put(sim.current_slot);
    // Ring frames 0 ... F - 1 are the leading blocks of each buffer; the
    // frames past F are zero by construction and stay out.
    const std::size_t agent_frames = static_cast<std::size_t>(n) * static_cast<std::size_t>(frames);
    w.put_bytes(sim.state_buffer.data(), 5 * agent_frames * sizeof(double));
    w.put_bytes(sim.timer_buffer.data(), 2 * agent_frames * sizeof(double));
    // Must be taken before the checksum itself is written, while the writer's position still marks
    // the end of the covered bytes.
    const std::uint32_t checksum = crc32(out, static_cast<std::size_t>(w.position() - out));
    w.put(checksum);
}

std::string save_snapshot(const Simulation2d& sim) {
    std::string bytes(snapshot_size(sim), '\0');
    write_snapshot(sim, bytes.data());
    return bytes;
}

// The order of the checks matters: each one makes the reads or arithmetic of the next valid, and
// the simulation is constructed only after the last has passed.
std::unique_ptr<Simulation2d> load_snapshot(std::string_view bytes) {
    const std::size_t size = bytes.size();
    // From here on every fixed-size header field can be read without a further length check.
    if (size < kSnapshotHeaderBytes + kChecksumBytes) {
        throw refused("truncated: " + std::to_string(size) + " bytes, fewer than the " +
                      std::to_string(kSnapshotHeaderBytes + kChecksumBytes) +
                      " of a header and checksum alone");
    }
    Reader r(bytes.data());
    if (std::memcmp(r.take(sizeof(kMagic)), kMagic, sizeof(kMagic)) != 0) {
        throw refused("the bytes do not start with the snapshot magic \"MRMXSNAP\"");
    }
    const auto format = r.get<std::uint32_t>();
    if (format != kSnapshotFormat) {
        throw refused("format version " + std::to_string(format) +
                      " is not supported (this build reads version " +
                      std::to_string(kSnapshotFormat) + ")");
    }
    // The version is skipped for now and examined after the checksum, so a damaged one is reported
    // as damage.
    r.take(kSnapshotVersionBytes);
    const auto n = r.get<std::int32_t>();
    const auto frames = r.get<std::int32_t>();
    const auto capacity = r.get<std::int32_t>();
    // Sizes come before the checksum so that a cut or padded snapshot is named
    // as such; nothing is allocated from them.
    if (n < 1 || frames < 2 || capacity < frames) {
        throw refused("impossible sizes in the header: N = " + std::to_string(n) +
                      ", ring length F = " + std::to_string(frames) +
                      ", frame capacity C = " + std::to_string(capacity) +
                      " (need N >= 1 and 2 <= F <= C)");
    }
    const std::uint64_t expected = expected_size(n, frames);
    // An overflowed size of 0 is refused here too, because size is already known to be at least
    // 2700.
    if (expected != size) {
        throw refused("its header (N = " + std::to_string(n) + ", F = " + std::to_string(frames) +
                      ") declares " + (expected == 0 ? std::string("an impossible number of")
                                                      : std::to_string(expected)) +
                      " bytes, but it has " + std::to_string(size) +
                      (expected > size ? " (truncated)" : ""));
    }
    std::uint32_t stored_checksum;
    std::memcpy(&stored_checksum, bytes.data() + size - kChecksumBytes, kChecksumBytes);
    const std::uint32_t computed = crc32(bytes.data(), size - kChecksumBytes);
    if (stored_checksum != computed) {
        throw refused("checksum mismatch: the bytes were altered or damaged");
    }

    const char* version = bytes.data() + sizeof(kMagic) + 4;
    std::size_t length = 0;
    // Counts the leading printable characters; a space ends the run as well.
    while (length < kSnapshotVersionBytes && version[length] > ' ' && version[length] <= '~') {
        ++length;
    }
    // Anything but NUL after that run voids the field: "1.2" and 13 NULs give length 3, while "1
    // 2" stops at the space and ends as 0.
    for (std::size_t i = length; i < kSnapshotVersionBytes; ++i) {
        if (version[i] != '\0') length = 0;
    }
    if (length == 0) {
        throw refused("the murmurex version field is not a NUL-padded printable string");
    }

    Parameters params;
    for_each_field(params, [&r](auto& field) {
        // Each field's own type decides how many bytes are read, mirroring the widths
        // write_snapshot used.
        field = r.get<std::remove_reference_t<decltype(field)>>();
    });
    // N and F are stored twice, in the header and in the parameters. The payload length was
    // checked against the header pair, so the buffers built from the parameters must agree with
    // it.
    if (params.kN_BIRDS != n || params.kBUFFER_CYCLES != frames - 1) {
        throw refused("the header's N = " + std::to_string(n) + " and F = " +
                      std::to_string(frames) + " disagree with the parameters (kN_BIRDS = " +
                      std::to_string(params.kN_BIRDS) + ", kBUFFER_CYCLES + 1 = " +
                      std::to_string(static_cast<std::int64_t>(params.kBUFFER_CYCLES) + 1) + ")");
    }
    std::int32_t params_capacity = 0;
    // Rewraps the error so that callers see one uniform message for an unusable snapshot.
    try {
        params_capacity = checked_frame_capacity(params);
    } catch (const std::invalid_argument& error) {
        throw refused(std::string("its parameters cannot be run: ") + error.what());
    }
    if (params_capacity != capacity) {
        throw refused("the header's frame capacity C = " + std::to_string(capacity) +
                      " disagrees with trunc(kDELAY / kTIMESTEP) + 1 = " +
                      std::to_string(params_capacity));
    }
    const auto index = r.get<std::uint32_t>();
    std::array<std::uint32_t, kStateWords> words;
    std::memcpy(words.data(), r.take(sizeof(words)), sizeof(words));
    // An index of exactly 624 is valid: all words are used up and the next draw generates a fresh
    // block.
    if (index > kStateWords) {
        throw refused("random engine index " + std::to_string(index) + " is past 624");
    }
    const auto slot = r.get<std::int32_t>();
    if (slot < 0 || slot >= frames) {
        throw refused("ring slot " + std::to_string(slot) + " is outside 0 ... " +
                      std::to_string(frames - 1));
    }
    // Widened before multiplying, since n * frames can exceed 32 bits.
    const std::size_t agent_frames = static_cast<std::size_t>(n) * static_cast<std::size_t>(frames);
    // Both blocks lie within the input because its size was found equal to expected_size.
    const char* states = r.take(5 * agent_frames * sizeof(double));
    const char* timers = r.take(2 * agent_frames * sizeof(double));

    // Random placement with a throwaway engine: cheaper than a start matrix
    // of N rows, and every frame it fills is overwritten below.
    auto sim = std::make_unique<Simulation2d>(params, MT19937(0u));
    sim->rng.load_state(words.data(), index);
    std::memcpy(sim->state_buffer.data(), states, 5 * agent_frames * sizeof(double));
    std::memcpy(sim->timer_buffer.data(), timers, 2 * agent_frames * sizeof(double));
    // Copying the buffers does not move the views, so they are bound to the stored slot last.
    point_ring_at(*sim, slot);
    return sim;
}

}  // namespace murmurex
