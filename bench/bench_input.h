// The input both timing drivers read on stdin: a line "alphabet K", K lines
// of K substitution scores, a line "gap_open_a gap_extend_a gap_open_b
// gap_extend_b repeat", then one pair per line: "a b".
#pragma once

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace bench {

struct Input {
    std::string alphabet;
    std::vector<double> subst;
    double oa = 0, ea = 0, ob = 0, eb = 0;
    int repeat = 3;
    std::vector<std::vector<std::uint8_t>> a, b;
};

inline Input read_input() {
    Input in;
    int K = 0;
    std::cin >> in.alphabet >> K;
    in.subst.resize(static_cast<std::size_t>(K) * K);
    for (auto& v : in.subst) std::cin >> v;
    std::cin >> in.oa >> in.ea >> in.ob >> in.eb >> in.repeat;
    int code[256];
    std::fill(code, code + 256, -1);
    for (std::size_t k = 0; k < in.alphabet.size(); ++k) code[static_cast<unsigned char>(in.alphabet[k])] = static_cast<int>(k);
    std::string sa, sb;
    while (std::cin >> sa >> sb) {
        std::vector<std::uint8_t> ca, cb;
        for (char c : sa) ca.push_back(static_cast<std::uint8_t>(code[static_cast<unsigned char>(c)]));
        for (char c : sb) cb.push_back(static_cast<std::uint8_t>(code[static_cast<unsigned char>(c)]));
        in.a.push_back(ca);
        in.b.push_back(cb);
    }
    return in;
}

}  // namespace bench
