/*
 * Checks a number token against the TOML grammar and converts it in the same pass. digit_run finds
 * and validates each run of digits, and read_number strings the runs together, then builds an
 * integer by hand or gives a cleaned copy to from_chars. Refusals leave as a Failure whose offset
 * counts from the start of the whole text.
 */
#include "numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tomldoc::detail {
namespace {

int digit_value(char c, int radix) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    // The radix test drops digits too large for the base: 8 in octal and a in decimal both give
    // -1.
    return v < radix ? v : -1;
}

[[noreturn]] void throw_failure(std::size_t offset, std::string message) {
    throw Failure{std::move(message), offset};
}

// Digits of `radix` from tok[i], single underscores allowed between
// digits. Returns the end of the run (i itself when there is no digit).
std::size_t digit_run(std::string_view tok, std::size_t i, int radix, std::size_t b) {
    if (i >= tok.size() || digit_value(tok[i], radix) < 0) return i;
    std::size_t k = i + 1;
    while (k < tok.size()) {
        if (tok[k] == '_') {
            if (k + 1 < tok.size() && digit_value(tok[k + 1], radix) >= 0) {
                // Steps over the underscore and the digit just checked behind it, so two
                // underscores in a row fail at the first one.
                k += 2;
                continue;
            }
            throw_failure(b + k, "an underscore in a number must stand between two digits");
        }
        if (digit_value(tok[k], radix) < 0) break;
        ++k;
    }
    return k;
}

}  // namespace

Value read_number(std::string_view tok, std::size_t b) {
    auto invalid = [&](const char* what) { throw_failure(b, std::string(what) + " `" + std::string(tok) + "`"); };
    std::size_t i = 0;
    bool neg = false;
    if (!tok.empty() && (tok[0] == '+' || tok[0] == '-')) {
        neg = tok[0] == '-';
        i = 1;
    }
    std::string_view rest = tok.substr(i);
    if (rest == "inf") return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (rest == "nan") return std::copysign(std::numeric_limits<double>::quiet_NaN(), neg ? -1.0 : 1.0);
    if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
        if (i) throw_failure(b, "a sign is not allowed on a hexadecimal, octal or binary integer");
        int radix = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : 2;
        std::size_t e = digit_run(tok, 2, radix, b);
        // A result of 2 means no digit follows the prefix, as in 0x or 0x_1.
        if (e == 2 || e != tok.size()) invalid("invalid integer");
        std::uint64_t v = 0;
        for (std::size_t k = 2; k < e; ++k) {
            if (tok[k] == '_') continue;
            auto d = static_cast<std::uint64_t>(digit_value(tok[k], radix));
            // Tests v * radix + d against the limit without computing it, since the product itself
            // could overflow. The limit is the signed maximum, so 0x8000000000000000 is refused
            // and not read as a negative number.
            if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / radix)
                invalid("integer out of the 64-bit range:");
            v = v * radix + d;
        }
        return static_cast<std::int64_t>(v);
    }
    std::size_t int_end = digit_run(tok, i, 10, b);
    if (int_end == i) invalid("invalid number");
    // Refuses 01 and 0_1 while a lone 0 and 0.5 pass, because just the integer part is measured.
    // Exponents may have leading zeros.
    if (tok[i] == '0' && int_end - i > 1) invalid("leading zeros are not allowed in");
    std::size_t k = int_end;
    bool is_float = false;
    bool negative_exponent = false;
    if (k < tok.size() && tok[k] == '.') {
        is_float = true;
        std::size_t e = digit_run(tok, k + 1, 10, b);
        if (e == k + 1) invalid("invalid float");
        k = e;
    }
    if (k < tok.size() && (tok[k] == 'e' || tok[k] == 'E')) {
        is_float = true;
        ++k;
        if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) negative_exponent = tok[k++] == '-';
        std::size_t e = digit_run(tok, k, 10, b);
        if (e == k) invalid("invalid float");
        k = e;
    }
    if (k != tok.size()) invalid("invalid number");

    if (!is_float) {
        // The negative side reaches one further, so -9223372036854775808 is accepted while the
        // same digits without a sign are not.
        std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
        std::uint64_t v = 0;
        for (std::size_t j = i; j < int_end; ++j) {
            if (tok[j] == '_') continue;
            auto d = static_cast<std::uint64_t>(tok[j] - '0');
            if (v > (limit - d) / 10) invalid("integer out of the 64-bit range:");
            v = v * 10 + d;
        }
        // Negating in unsigned arithmetic avoids signed overflow for the smallest integer, whose
        // magnitude does not fit in an int64_t.
        return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    }

    std::string clean;
    clean.reserve(tok.size());
    // from_chars accepts a leading minus but no plus, so the copy starts at the sign for negative
    // numbers and after it otherwise: +1_000.5 becomes 1000.5.
    for (std::size_t j = neg ? 0 : i; j < tok.size(); ++j)
        if (tok[j] != '_') clean += tok[j];
    double d = 0;
    auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: the nearest is infinity or zero.
        d = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
        if (neg) d = -d;
    } else if (ec != std::errc() || ptr != clean.data() + clean.size()) {
        invalid("invalid float");
    }
    return d;
}

}  // namespace tomldoc::detail
