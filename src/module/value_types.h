// The value types every alignment is defined over: interned alphabets,
// substitution matrices and alignment parameters (which double as gradients).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ulmora {

// The 20-letter protein order, the default alphabet of the Python constructors.
inline constexpr const char* kDefaultAlphabet = "ACDEFGHIKLMNPQRSTVWY";

// Longest sequence accepted anywhere a sequence is encoded. With this bound
// every row, column and band count (length + 1, length + 2) fits in int32.
inline constexpr std::uint64_t kMaxSequenceLength = (std::uint64_t{1} << 30) - 1;

// An immutable symbol set, interned for the life of the process: two alphabets
// are the same alphabet exactly when they are the same object.
class Alphabet {
public:
    // The interned alphabet of `symbols`, created on first request. Throws
    // std::invalid_argument when the string is not a valid alphabet.
    static const Alphabet* get(std::string_view symbols);

    std::int32_t size() const { return size_; }
    const std::string& symbols() const { return symbols_; }
    int index_of(unsigned char c) const { return index_[c]; }
    bool contains(unsigned char c) const { return index_[c] >= 0; }
    const std::int16_t* index_table() const { return index_; }

    Alphabet(const Alphabet&) = delete;
    Alphabet& operator=(const Alphabet&) = delete;

private:
    Alphabet(const char* symbols, std::size_t length);

    std::string symbols_;
    std::int32_t size_ = 0;
    std::int16_t index_[256];
};

// One sequence pair as alphabet indices, one code per byte.
struct EncodedPair {
    std::vector<std::uint8_t> a;
    std::vector<std::uint8_t> b;
};

// `where` comes after "ulmora: " and names the sequence ("pair 3, sequence
// b: "), or is empty where the caller has only the one sequence.
[[noreturn]] void raise_not_in_alphabet(const Alphabet& alphabet, unsigned char c,
                                        std::uint64_t position, std::string_view where = {});
[[noreturn]] void raise_symbol_not_in_alphabet(const Alphabet& alphabet, unsigned char c);

// Refuses a sequence longer than kMaxSequenceLength (std::invalid_argument).
void check_sequence_length(std::size_t length);

// Writes the code of every byte of `seq` to dst[0 .. size); the first byte
// outside the alphabet raises the positioned message, the codes before it
// already written. No length check: callers check first.
void encode_to(const Alphabet& alphabet, std::string_view seq, std::uint8_t* dst);
// encode_to for sequence `letter` ('a' or 'b') of pair `pair` of a call's
// lists, which the message of a bad byte names.
void encode_to(const Alphabet& alphabet, std::string_view seq, std::uint8_t* dst, std::uint64_t pair,
               char letter);

// Appends the codes of `seq` to `out`; the first byte outside the alphabet
// raises the positioned message and leaves `out` as it was.
void encode_into(const Alphabet& alphabet, std::string_view seq, std::vector<std::uint8_t>& out);

struct AlignParams;
EncodedPair encode_pair(std::string_view seq_a, std::string_view seq_b, const AlignParams& params);

// An N x N table of substitution scores, row = symbol of sequence A.
struct SubstMatrix {
    const Alphabet* alphabet;
    std::vector<double> matrix;

    // Validates shape and alphabet ("matrix must be square", ...).
    SubstMatrix(const double* data, std::size_t rows, std::size_t cols, std::string_view alphabet);
    SubstMatrix(const Alphabet* alphabet, std::vector<double> matrix)
        : alphabet(alphabet), matrix(std::move(matrix)) {}

    double score(std::string_view a, std::string_view b) const;
};

// Substitution matrix plus the four gap costs; also the type of every gradient.
struct AlignParams {
    const Alphabet* alphabet;
    std::vector<double> matrix;
    double gap_open_a = 0.0;
    double gap_extend_a = 0.0;
    double gap_open_b = 0.0;
    double gap_extend_b = 0.0;

    AlignParams(const double* data, std::size_t rows, std::size_t cols, std::string_view alphabet,
                double gap_open_a, double gap_extend_a, double gap_open_b, double gap_extend_b);
    AlignParams(const SubstMatrix& m, double gap_open_a, double gap_extend_a, double gap_open_b,
                double gap_extend_b);
    // A zero parameter set (all +0.0) over `alphabet`: the start of every gradient sum.
    explicit AlignParams(const Alphabet* alphabet);

    // Element-wise sum; the alphabets must be the identical object.
    AlignParams& operator+=(const AlignParams& other);
    AlignParams operator*(double factor) const;
    AlignParams& operator*=(double factor);
    AlignParams operator-() const;
    AlignParams operator+(const AlignParams& other) const;
    AlignParams operator-(const AlignParams& other) const;
    AlignParams& operator-=(const AlignParams& other);

    SubstMatrix substitution() const { return SubstMatrix(alphabet, matrix); }
    void set_substitution(const SubstMatrix& m);
};

// Where a call from Python started: its thread, and the runs of the
// interrupt hook in progress there (interrupt_hook_runs).
struct CallOrigin {
    std::thread::id thread;
    int hook_runs = 0;

    static CallOrigin here() noexcept;
};

// Where a call refused during a running one (which started at `running`)
// came from, as its message says it. Python code runs inside a call on its
// own thread where the call looks for signals (their handlers) and where it
// hands control to Python itself (a warning's hook, an object's finalizer);
// a hook run begun since the running call started tells the first, and on
// another thread the call came from that thread.
const char* refused_call_origin(const CallOrigin& running);

// A parameter object of the caller's that a call reads while it works (a
// module scoring function, add_many, align, a SeqPair's construction), held
// in use for the call's length. Its Python setters and in-place operators
// refuse to change it meanwhile (check_change): Python code run inside the
// call (a signal handler, a warning hook), or another thread while that code
// waits, would otherwise change the values under the call or free the matrix
// it reads. Calls that read the same object nest, each with its own hold.
// Kept under the interpreter lock, as every call from Python is.
class ParamsInUse {
public:
    // `call` as Python spells it, "nw_score_affine_double()".
    ParamsInUse(const AlignParams& params, const char* call);
    ~ParamsInUse();
    ParamsInUse(const ParamsInUse&) = delete;
    ParamsInUse& operator=(const ParamsInUse&) = delete;

    // std::logic_error naming the running call when a call holds p;
    // `change` names the change ("gap_open_a", "+=").
    static void check_change(const AlignParams& p, const char* change);
};

// What SeqPairBatch.align returns: one score per problem and the summed gradient.
struct BatchResult {
    std::vector<double> scores;
    AlignParams grad;

    explicit BatchResult(const Alphabet* alphabet) : grad(alphabet) {}
};

// The form in which every score leaves the library. The fills reach an exact
// zero as +0.0 or -0.0 by their order of operations (and a -0.0 gap cost
// carries its sign into the score of a pair with an empty side); adding +0.0
// makes every zero +0.0 and changes no other value, so that every level, fill
// and pass returns the same bits.
inline double exported_score(double s) { return s + 0.0; }

}  // namespace ulmora
