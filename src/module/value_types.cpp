/*
 * Interns alphabets, turns sequence bytes into alphabet codes, does the arithmetic on substitution
 * matrices and gap costs, and tracks which parameter objects running calls are reading. The
 * constructors that take raw data get their alphabet from Alphabet::get, so equal symbol strings
 * share one pointer and the operators compare alphabets by that pointer alone. encode_pair goes
 * through encode_into, which checks the length and grows the output, to encode_to, which looks
 * each byte up in the alphabet's table. The arithmetic operators don't consult the list of held
 * parameters themselves: check_change has to run before them.
 */
#include "module/value_types.h"

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernels/kernel_args.h"
#include "module/errors.h"

namespace ulmora {

namespace {

// Never destroyed: alphabets are borrowed by objects that may outlive any
// static destructor order we could choose.
std::map<std::string, const Alphabet*>& alphabet_registry() {
    static auto* registry = new std::map<std::string, const Alphabet*>();
    return *registry;
}

// Leaked like the registry it guards, so a late Alphabet::get during static destruction still
// finds a live mutex.
std::mutex& alphabet_registry_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// Runs before Alphabet::get in both raw-data constructors, so a bad shape interns nothing. Once it
// passes, rows * cols is the square of the alphabet size, which the indexing in score() relies on.
void check_square_and_length(std::size_t rows, std::size_t cols, std::string_view alphabet) {
    if (rows != cols) throw std::invalid_argument("matrix must be square");
    if (alphabet.size() != rows) throw std::invalid_argument("alphabet length must match matrix size");
}

}  // namespace

// Builds index_ as the inverse of symbols_: for "ACGT", 'A' maps to 0, 'T' to 3 and every other
// byte to -1.
Alphabet::Alphabet(const char* symbols, std::size_t length) : symbols_(symbols, length) {
    if (length == 0) throw std::invalid_argument("ulmora: alphabet must be non-empty");
    // ASCII has 128 values and '-' is refused, so a longer string would have to repeat a symbol or
    // break another rule below.
    if (length > 127) throw std::invalid_argument("ulmora: alphabet may have at most 127 symbols");
    size_ = static_cast<std::int32_t>(length);
    // Must come before the loop, whose duplicate test reads entries not yet assigned.
    for (auto& e : index_) e = -1;
    for (std::size_t i = 0; i < length; ++i) {
        // char may be signed; without the cast a byte of 0x80 or more could become a negative
        // index.
        const auto c = static_cast<unsigned char>(symbols_[i]);
        if (c >= 0x80)
            throw std::invalid_argument(
                "ulmora: alphabet symbols must be ASCII; got a byte >= 0x80 (a non-ASCII "
                "character encoded as UTF-8?)");
        if (c == '-')
            throw std::invalid_argument(
                "ulmora: '-' cannot be an alphabet symbol; it is reserved as the gap marker in "
                "aligned sequences");
        // In "ACA" the third symbol finds index 0 already stored for 'A' and is refused.
        if (index_[c] >= 0) {
            std::string msg = "ulmora: duplicate symbol '";
            append_escaped_byte(msg, c);
            msg += "' in alphabet " + quoted(symbols_);
            throw std::invalid_argument(msg);
        }
        index_[c] = static_cast<std::int16_t>(i);
    }
}

const Alphabet* Alphabet::get(std::string_view symbols) {
    auto& registry = alphabet_registry();
    // Held over both the lookup and the insertion: two threads asking for the same new symbols
    // would otherwise each create an object, and comparing alphabets by pointer would fail.
    std::lock_guard<std::mutex> lock(alphabet_registry_mutex());
    std::string key(symbols);
    auto it = registry.find(key);
    if (it != registry.end()) return it->second;
    // A throwing constructor frees the allocation and inserts nothing.
    const Alphabet* created = new Alphabet(symbols.data(), symbols.size());
    registry.emplace(std::move(key), created);
    return created;
}

void raise_not_in_alphabet(const Alphabet& alphabet, unsigned char c, std::uint64_t position,
                           std::string_view where) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string msg = "ulmora: ";
    msg += where;
    msg += "character '";
    append_escaped_byte(msg, c);
    msg += "' (0x";
    // High four bits first, then the low four: 'Z' is 0x5a, giving '5' and then 'a'.
    msg.push_back(hex[c >> 4]);
    msg.push_back(hex[c & 0xf]);
    msg += ") at position " + std::to_string(position) + " is not in alphabet " +
           quoted(alphabet.symbols());
    throw std::invalid_argument(msg);
}

// The form score() uses, where a position would say nothing because each argument is a single
// character.
void raise_symbol_not_in_alphabet(const Alphabet& alphabet, unsigned char c) {
    std::string msg = "ulmora: character '";
    append_escaped_byte(msg, c);
    msg += "' is not in alphabet " + quoted(alphabet.symbols());
    throw std::invalid_argument(msg);
}

void check_sequence_length(std::size_t length) {
    // The bound itself is accepted: 2^30 - 1 symbols pass, 2^30 throw.
    if (length > kMaxSequenceLength)
        throw std::invalid_argument("ulmora: sequence of " + std::to_string(length) +
                                    " symbols is too long (at most " +
                                    std::to_string(kMaxSequenceLength) + ")");
}

namespace {

// The codes of seq into dst, in blocks of kCellsPerPoll letters with a look
// for an interrupt between two (a pair of a billion letters encodes for a
// second). raise(k) raises for the bad byte at k.
template <class Raise>
void encode_letters(const Alphabet& alphabet, std::string_view seq, std::uint8_t* dst, Raise raise) {
    const std::int16_t* index = alphabet.index_table();
    const std::size_t n = seq.size();
    const auto block = static_cast<std::size_t>(kCellsPerPoll);
    for (std::size_t start = 0; start < n; start += block) {
        // Skipped before the first block, so a sequence of at most one block is encoded without a
        // look.
        if (start > 0) interruption_point();
        // Compares the remainder, not start + block, so the sum is formed only when it stays below
        // n. With a block of 4 and n = 10 the ranges are 0-4, 4-8 and 8-10.
        const std::size_t end = n - start > block ? start + block : n;
        for (std::size_t k = start; k < end; ++k) {
            const std::int16_t code = index[static_cast<unsigned char>(seq[k])];
            // raise must not return: the -1 would otherwise be stored as code 255. Both callers
            // pass a lambda that ends in a [[noreturn]] function.
            if (code < 0) raise(k);
            dst[k] = static_cast<std::uint8_t>(code);
        }
    }
}

}  // namespace

void encode_to(const Alphabet& alphabet, std::string_view seq, std::uint8_t* dst) {
    encode_letters(alphabet, seq, dst, [&](std::size_t k) {
        raise_not_in_alphabet(alphabet, static_cast<unsigned char>(seq[k]), k);
    });
}

void encode_to(const Alphabet& alphabet, std::string_view seq, std::uint8_t* dst, std::uint64_t pair,
               char letter) {
    encode_letters(alphabet, seq, dst, [&](std::size_t k) {
        // The prefix is built inside the lambda, so no string is made unless a bad byte turns up.
        raise_not_in_alphabet(alphabet, static_cast<unsigned char>(seq[k]), k,
                              "pair " + std::to_string(pair) + ", sequence " + letter + ": ");
    });
}

namespace {

// One entry per live ParamsInUse: hold is the key its destructor searches for, params the address
// check_change compares.
struct HeldParams {
    const ParamsInUse* hold;
    const AlignParams* params;
    // Borrowed, so the text must outlive the hold; as_module_call keeps it in the wrapper's
    // closure.
    const char* call;
    CallOrigin origin;
};

// The calls from Python nest (the module never lets go of the interpreter
// lock, and Python code runs inside a call only where it hands control to
// Python), so this is a stack in practice; each hold leaves by search anyway,
// its own entry and no other: a call that returns from inside another on
// the same parameters leaves the outer one's hold in place.
std::vector<HeldParams>& params_in_use() {
    static auto* held = new std::vector<HeldParams>();
    return *held;
}

}  // namespace

CallOrigin CallOrigin::here() noexcept {
    return CallOrigin{std::this_thread::get_id(), interrupt_hook_runs()};
}

const char* refused_call_origin(const CallOrigin& running) {
    const CallOrigin now = CallOrigin::here();
    // The thread is compared first because hook runs are counted for the thread a call started on.
    // On the same thread, a call begun at 0 runs and refused at 1 points to a signal handler;
    // equal counts point to other Python code.
    if (now.thread != running.thread) return "another thread";
    if (now.hook_runs > running.hook_runs) return "a signal handler that ran during it";
    return "other Python code that ran during it (such as a warning hook or a finalizer)";
}

// Stores the address of params, so the object must stay in place until the hold ends.
ParamsInUse::ParamsInUse(const AlignParams& params, const char* call) {
    params_in_use().push_back(HeldParams{this, &params, call, CallOrigin::here()});
}

ParamsInUse::~ParamsInUse() {
    std::vector<HeldParams>& held = params_in_use();
    // Searches from the newest entry, usually its own. The test comes before the decrement, so k
    // covers size - 1 down to 0 and an empty list runs no step.
    for (std::size_t k = held.size(); k-- > 0;)
        if (held[k].hold == this) {
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
            return;
        }
}

void ParamsInUse::check_change(const AlignParams& p, const char* change) {
    for (const HeldParams& h : params_in_use()) {
        // Matches by address, so an equal copy may still be changed. With nested holds on one
        // object, the oldest is found first and the message names the outermost call.
        if (h.params != &p) continue;
        throw std::logic_error(std::string("ulmora: changing AlignParams (") + change +
                               ") refused: a running call reads these parameters (" + h.call +
                               "), and this change came from " + refused_call_origin(h.origin) +
                               "; change them once that call has returned");
    }
}

void encode_into(const Alphabet& alphabet, std::string_view seq, std::vector<std::uint8_t>& out) {
    // Comes before the resize, so an overlong sequence allocates nothing.
    check_sequence_length(seq.size());
    const std::size_t start = out.size();
    out.resize(start + seq.size());
    try {
        encode_to(alphabet, seq, out.data() + start);
    } catch (...) {
        // Covers a bad byte as well as an exception from the interrupt look. With 5 codes in out
        // and 3 to add, the size goes from 5 to 8 and back to 5.
        out.resize(start);
        throw;
    }
}

EncodedPair encode_pair(std::string_view seq_a, std::string_view seq_b, const AlignParams& params) {
    EncodedPair pair;
    // An overlong sequence reserves nothing, so encode_into reports its length before a huge
    // allocation can fail. Sequence a is fully encoded before b is looked at, so its error comes
    // first.
    pair.a.reserve(seq_a.size() <= kMaxSequenceLength ? seq_a.size() : 0);
    encode_into(*params.alphabet, seq_a, pair.a);
    pair.b.reserve(seq_b.size() <= kMaxSequenceLength ? seq_b.size() : 0);
    encode_into(*params.alphabet, seq_b, pair.b);
    return pair;
}

SubstMatrix::SubstMatrix(const double* data, std::size_t rows, std::size_t cols,
                         std::string_view alphabet_symbols)
    : alphabet(nullptr) {
    check_square_and_length(rows, cols, alphabet_symbols);
    alphabet = Alphabet::get(alphabet_symbols);
    // Reads rows * cols values row by row; data must hold that many.
    matrix.assign(data, data + rows * cols);
}

double SubstMatrix::score(std::string_view a, std::string_view b) const {
    // Guards the [0] reads below against empty strings. A non-ASCII character takes several UTF-8
    // bytes and so is refused here too.
    if (a.size() != 1 || b.size() != 1)
        throw std::invalid_argument("score() expects single-character strings");
    const auto ca = static_cast<unsigned char>(a[0]);
    const auto cb = static_cast<unsigned char>(b[0]);
    const int ia = alphabet->index_of(ca);
    if (ia < 0) raise_symbol_not_in_alphabet(*alphabet, ca);
    const int ib = alphabet->index_of(cb);
    if (ib < 0) raise_symbol_not_in_alphabet(*alphabet, cb);
    // Row of a, column of b: over "ACGT", a = "C" and b = "T" read element 1 * 4 + 3 = 7.
    return matrix[static_cast<std::size_t>(ia) * alphabet->size() + ib];
}

// Gap costs are stored as given; run_one_pair checks parameter values later, through
// check_align_params.
AlignParams::AlignParams(const double* data, std::size_t rows, std::size_t cols,
                         std::string_view alphabet_symbols, double go_a, double ge_a, double go_b,
                         double ge_b)
    : alphabet(nullptr), gap_open_a(go_a), gap_extend_a(ge_a), gap_open_b(go_b), gap_extend_b(ge_b) {
    check_square_and_length(rows, cols, alphabet_symbols);
    alphabet = Alphabet::get(alphabet_symbols);
    matrix.assign(data, data + rows * cols);
}

// Copies the matrix, so later changes to m don't reach these parameters.
AlignParams::AlignParams(const SubstMatrix& m, double go_a, double ge_a, double go_b, double ge_b)
    : alphabet(m.alphabet), matrix(m.matrix), gap_open_a(go_a), gap_extend_a(ge_a),
      gap_open_b(go_b), gap_extend_b(ge_b) {}

// a must not be null. Twenty symbols give 400 zeros, and the gap costs keep their 0.0 defaults.
AlignParams::AlignParams(const Alphabet* a)
    : alphabet(a),
      matrix(static_cast<std::size_t>(a->size()) * static_cast<std::size_t>(a->size()), 0.0) {}

AlignParams& AlignParams::operator+=(const AlignParams& other) {
    // Tested before anything is written, so a refused sum leaves this object unchanged.
    if (other.alphabet != alphabet)
        throw std::invalid_argument("ulmora: cannot combine matrices over different alphabets (" +
                                    quoted(alphabet->symbols()) + " vs " +
                                    quoted(other.alphabet->symbols()) + ")");
    // The loop runs to this object's matrix size, so other.matrix must hold at least as many
    // values.
    const std::size_t n = matrix.size();
    double* dst = matrix.data();
    const double* src = other.matrix.data();
    for (std::size_t k = 0; k < n; ++k) dst[k] += src[k];
    gap_open_a += other.gap_open_a;
    gap_extend_a += other.gap_extend_a;
    gap_open_b += other.gap_open_b;
    gap_extend_b += other.gap_extend_b;
    return *this;
}

AlignParams& AlignParams::operator*=(double factor) {
    for (double& v : matrix) v = v * factor;
    gap_open_a = gap_open_a * factor;
    gap_extend_a = gap_extend_a * factor;
    gap_open_b = gap_open_b * factor;
    gap_extend_b = gap_extend_b * factor;
    return *this;
}

AlignParams AlignParams::operator*(double factor) const {
    AlignParams copy(*this);
    copy *= factor;
    return copy;
}

// Flips signs directly, so +0.0 becomes -0.0, where subtracting from zero would keep +0.0.
AlignParams AlignParams::operator-() const {
    AlignParams copy(*this);
    for (double& v : copy.matrix) v = -v;
    copy.gap_open_a = -copy.gap_open_a;
    copy.gap_extend_a = -copy.gap_extend_a;
    copy.gap_open_b = -copy.gap_open_b;
    copy.gap_extend_b = -copy.gap_extend_b;
    return copy;
}

AlignParams AlignParams::operator+(const AlignParams& other) const {
    AlignParams copy(*this);
    copy += other;
    return copy;
}

// Subtraction is addition of the negated-by-scaling operand, so that the
// alphabet check (and its message, self first) is the one of +=.
AlignParams AlignParams::operator-(const AlignParams& other) const {
    AlignParams scaled = other * -1.0;
    AlignParams copy(*this);
    copy += scaled;
    return copy;
}

AlignParams& AlignParams::operator-=(const AlignParams& other) {
    // The scaled copy is complete before *this changes, so p -= p reads the old values throughout.
    AlignParams scaled = other * -1.0;
    return *this += scaled;
}

// Replaces the matrix only and leaves the gap costs alone. The assignment overwrites or
// reallocates the buffer, so no running call may be reading it.
void AlignParams::set_substitution(const SubstMatrix& m) {
    if (m.alphabet != alphabet)
        throw std::invalid_argument("ulmora: cannot assign a matrix over alphabet " +
                                    quoted(m.alphabet->symbols()) + " to params over " +
                                    quoted(alphabet->symbols()));
    matrix = m.matrix;
}

}  // namespace ulmora
