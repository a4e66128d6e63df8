// HalvaneIR text that is not UTF-8 is refused with its line, before any
// excerpt of it can reach a message.
#include <string>

#include "check.hpp"
#include "tarvex3/halvaneir_reader.hpp"

using namespace tarvex3;

namespace {

std::string message_of(const std::string& text) {
    try {
        read_halvaneir(text);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "read";
}

}  // namespace

TEST(halvaneir_text_that_is_not_utf8) {
    const std::string head = "QINIT 1\nCREG 1\n";
    CHECK(message_of(head + "H q[0]\n") == "read");
    CHECK(message_of(head + "H q[0]\n\xff\n") == "line 4: byte 0xFF starts no UTF-8 character");
    CHECK(message_of(head + "H q[0] \xc0\x80\n") == "line 3: byte 0xC0 starts no UTF-8 character");  // overlong
    CHECK(message_of(head + "H q[0] \xe0\x80\x80\n") == "line 3: byte 0xE0 starts no UTF-8 character");
    CHECK(message_of(head + "H q[0] \xe2\x82") == "line 3: byte 0xE2 starts no UTF-8 character");  // cut short
    CHECK(message_of(head + "H q[0] \xf4\x90\x80\x80\n") == "line 3: byte 0xF4 starts no UTF-8 character");
    CHECK(message_of("\xed\xa0\x80") == "line 1: U+D800 is a lone surrogate, not a character");
    // A valid character is read as any other text: here an unknown token.
    CHECK(message_of(head + "H q[0] \xe2\x82\xac\n") == "line 3: unexpected '\xe2\x82\xac'");
}
