/*
 * Writes and checks the prefix of a state record; the reader takes the fields in the order the
 * writer put them, so that on success it stands at the first byte after the header.
 */
#include "state/bytes.h"

namespace kavrel::state {

namespace {

// An array, so sizeof counts the terminating null: hence the - 1 wherever its length is used.
constexpr char engine_version[] = dODE_VERSION;
constexpr std::uint8_t real_size = sizeof(dReal);

}  // namespace

// Must match what write_header puts, as Writer checks no bounds: an engine version of 6 characters
// gives 8 + 4 + 1 + 6 + 1 = 20 bytes.
std::size_t header_size() noexcept {
    return 8 + sizeof(std::uint16_t) * 2 + 1 + (sizeof engine_version - 1) + 1;
}

void write_header(Writer& out, const char (&magic)[9], std::uint16_t version) noexcept {
    out.put_text(magic, 8);
    out.put(version);
    out.put(byte_order_mark);
    out.put(static_cast<std::uint8_t>(sizeof engine_version - 1));
    out.put_text(engine_version, sizeof engine_version - 1);
    out.put(real_size);
}

void read_header(Reader& in, const char (&magic)[9], std::uint16_t version) {
    // The size is tested first, so data under 8 bytes gets this message and not take()'s "is
    // truncated".
    if (in.left() < 8 || std::memcmp(in.take(8), magic, 8) != 0) {
        raise(PyExc_ValueError, "%s does not start as one does (it is something else)", in.what());
    }
    auto given = in.get<std::uint16_t>();
    if (given != version) {
        raise(PyExc_ValueError, "%s has format version %u; this Kavrel reads version %u", in.what(),
              static_cast<unsigned>(given), static_cast<unsigned>(version));
    }
    if (in.get<std::uint16_t>() != byte_order_mark) {
        raise(PyExc_ValueError, "%s was made on a machine of another byte order", in.what());
    }
    auto length = in.get<std::uint8_t>();
    const char* text = in.take(length);
    // Comparing lengths first keeps memcmp within engine_version, whatever length the data states.
    if (length != sizeof engine_version - 1 || std::memcmp(text, engine_version, length) != 0) {
        raise(PyExc_ValueError, "%s was made with another engine version (this is %s)", in.what(), engine_version);
    }
    if (in.get<std::uint8_t>() != real_size) {
        raise(PyExc_ValueError, "%s was made with an engine of another precision", in.what());
    }
}

}  // namespace kavrel::state
