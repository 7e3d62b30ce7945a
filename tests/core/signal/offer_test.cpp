/*
 * Checks the text form of an offer without network or database. A fixed JSON body and the offer
 * that it stands for are paired, and both the writer and the reader are held against that pair, so
 * the two cannot drift apart together unnoticed. The reader is then given a table of accepted and
 * refused inputs, with the start of each error message. Last come the reply texts, where the
 * sender's view of a reply depends on how it begins.
 */
#include "core/signal/offer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace core::signal {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Left without braces so that cases can add members, repeat them or put text around the object.
const std::string kBody = R"("name":"a.txt","size":1536,"file_count":1,"is_folder":false,"ticket":"blobT")";

// The same offer as kBody, member for member. A change to one needs the same change to the other.
Offer plain() { return Offer{"a.txt", 1536, 1, false, "blobT", std::nullopt}; }
Offer noted(std::string note) {
  Offer o = plain();
  o.note = std::move(note);
  return o;
}

TEST(OfferMessage, WriterIsCompactInDeclaredOrderAndLeavesAnAbsentNoteOut) {
  EXPECT_EQ(offer_json(plain()), "{" + kBody + "}");
  EXPECT_EQ(offer_json(noted("see \"you\"\n")), "{" + kBody + R"(,"note":"see \"you\"\n"})");
  // The largest 64-bit size and the largest 32-bit file count must come out as plain digits, with
  // no loss through a floating-point step. The umlaut is written as it is, not as an escape.
  EXPECT_EQ(offer_json(Offer{"Küche", 18446744073709551615u, 4294967295u, true, "t", std::nullopt}),
            R"({"name":"Küche","size":18446744073709551615,"file_count":4294967295,"is_folder":true,"ticket":"t"})");
  // An empty note has to survive the trip as an empty note. If the writer dropped it like a
  // missing one, it would come back as nothing and the comparison would fail.
  for (const Offer& o : {plain(), noted(""), noted("Grüße")}) {
    auto back = parse_offer(bytes_of(offer_json(o)));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, o);
  }
}

TEST(OfferMessage, ReaderCasesTable) {
  struct Case {
    std::string name;
    std::string json;
    std::optional<Offer> offer;  // nothing: refused
    std::string cause;           // the reader's message starts with it
  };
  // Some limits to keep in mind: a null note equals a missing one, and unknown members are skipped
  // yet may not appear twice. The array form takes 5 or 6 values in declared order, the sixth
  // being the note. A file count of 4294967295 is the last that fits, and 4294967296 is refused. A
  // negative size is an invalid value, but 2^64, too large for a 64-bit integer, is reported as an
  // invalid type.
  const std::vector<Case> cases = {
      {"compact object", "{" + kBody + "}", plain(), ""},
      {"white space around", " \t\r\n{" + kBody + "}\n\r\t ", plain(), ""},
      {"a trailing byte", "{" + kBody + "}x", std::nullopt, "invalid JSON at byte"},
      {"a second value", "{" + kBody + "}{}", std::nullopt, "invalid JSON at byte"},
      {"any order, extra members skipped",
       R"({"x":{"size":[1,2],"name":null},"ticket":"blobT","is_folder":false,"file_count":1,"size":1536,"name":"a.txt","y":[]})",
       plain(), ""},
      {"size twice", "{" + kBody + R"(,"size":1536})", std::nullopt, "duplicate field `size`"},
      {"an unknown member twice", "{" + kBody + R"(,"x":1,"x":2})", std::nullopt, "duplicate field `x`"},
      {"note twice", "{" + kBody + R"(,"note":null,"note":"b"})", std::nullopt, "duplicate field `note`"},
      {"note null", "{" + kBody + R"(,"note":null})", plain(), ""},
      {"note given", "{" + kBody + R"(,"note":"hi"})", noted("hi"), ""},
      {"note a number", "{" + kBody + R"(,"note":5})", std::nullopt, "invalid type: number"},
      {"array of 5", R"(["a.txt",1536,1,false,"blobT"])", plain(), ""},
      {"array of 6, sixth null", R"(["a.txt",1536,1,false,"blobT",null])", plain(), ""},
      {"array of 6 with a note", R"(["a.txt",1536,1,false,"blobT","hi"])", noted("hi"), ""},
      {"array of 4", R"(["a.txt",1536,1,false])", std::nullopt, "invalid length 4"},
      {"array of 7", R"(["a.txt",1536,1,false,"blobT",null,1])", std::nullopt, "invalid length 7"},
      {"ticket missing", R"({"name":"a.txt","size":1536,"file_count":1,"is_folder":false})", std::nullopt,
       "missing field `ticket`"},
      {"file_count 2^32", R"({"name":"a","size":1,"file_count":4294967296,"is_folder":false,"ticket":"t"})",
       std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"file_count 2^32 - 1", R"({"name":"a","size":1,"file_count":4294967295,"is_folder":false,"ticket":"t"})",
       Offer{"a", 1, 4294967295u, false, "t", std::nullopt}, ""},
      {"negative size", R"({"name":"a","size":-1,"file_count":1,"is_folder":false,"ticket":"t"})", std::nullopt,
       "invalid value"},
      {"size 2^64", R"({"name":"a","size":18446744073709551616,"file_count":1,"is_folder":false,"ticket":"t"})",
       std::nullopt, "invalid type"},
      {"size a fraction", R"({"name":"a","size":1.5,"file_count":1,"is_folder":false,"ticket":"t"})", std::nullopt,
       "invalid type"},
      {"is_folder a number", R"({"name":"a","size":1,"file_count":1,"is_folder":0,"ticket":"t"})", std::nullopt,
       "invalid type: number, expected a boolean"},
      {"a string", R"("offer")", std::nullopt, "invalid type: string"},
      {"empty", "", std::nullopt, "invalid JSON: the text ends too early"},
      {"white space only", " \n\t ", std::nullopt, "invalid JSON: the text ends too early"},
      {"invalid UTF-8 in the name", "{\"name\":\"\xff\",\"size\":1,\"file_count\":1,\"is_folder\":false,\"ticket\":\"t\"}",
       std::nullopt, "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_offer(bytes_of(c.json));
    if (c.offer) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.offer);
    } else {
      ASSERT_FALSE(got.has_value());
      // Searching backwards from position 0 can match only at the very start, so this tests for a
      // prefix. The rest of the message, such as a byte position, is left open.
      EXPECT_EQ(got.error().display().rfind(c.cause, 0), 0u) << got.error().display();
    }
  }
}

TEST(OfferMessage, RepliesAndAcceptance) {
  EXPECT_EQ(rejected_too_large_text(100), "rejected: larger than the 100 MB this device accepts automatically");
  struct Case {
    std::string reply;
    bool accepted;
  };
  // A reply counts as accepted when it begins with exactly "accept": more text may follow, but a
  // leading space, a capital letter or a missing last letter makes it a refusal. An empty reply is
  // a refusal too.
  for (const Case& c : std::vector<Case>{{"accept", true},
                                         {"accepted, thanks", true},
                                         {"accep", false},
                                         {"", false},
                                         {" accept", false},
                                         {"Accept", false},
                                         {"rejected: not in contacts", false}}) {
    EXPECT_EQ(is_accepted(c.reply), c.accepted) << c.reply;
  }
}

}  // namespace
}  // namespace core::signal
