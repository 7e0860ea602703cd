/*
 * Turns fixed lists of filters, select lists, import texts and registry texts into fuzz inputs and
 * hands each to the caller's save function with a target name and a seed name. Filters are saved
 * as text first, then parsed and verified, and the resulting tree is written as a stream for the
 * targets that read trees. That tree is saved both before and after ToStreamKinds changes it, so
 * the order of those steps matters. The other lists need at most one head byte before the text.
 */
#include "fuzz/parser_seeds.h"

#include <string_view>

#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "expressions/tree_stream.h"
#include "fuzz/evaluator_support.h"
#include "storage/engine/engine_error.h"

namespace korvel::fuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each head byte must be a std::uint8_t or a constant that fits in one, because the braces refuse
// narrowing. The body may hold NUL bytes, since the view carries its length.
Bytes Join(std::initializer_list<std::uint8_t> head, std::string_view body) {
  Bytes out(head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Filters over the evaluator targets' columns (S, F, M, Bo, Si, In, Fl, Mo,
// Da, Ti, TS, Wo, LI): every operator family, functions, predicates and
// literals, each verified and evaluated by the evaluator targets.
constexpr const char* kFilters[] = {
    "S = 'abc'",
    "S LIKE 'ab%' AND In > 5",
    "'a_c' LIKE 'a\\_c' ESCAPE '\\'",
    "S NOT LIKE '%iss%ppi' OR F LIKE '_'",
    "In BETWEEN Si AND LI",
    "In IN (5, Si, LI) AND NOT Bo",
    "LI IN (NULL, Si)",
    "S IS NULL OR Fl IS NOT NULL",
    "UPPER(S) = 'X' AND LOWER(F) <> 'y'",
    "SUBSTRING(S FROM 2 FOR 3) = 'bcd'",
    "TRIM(BOTH ' ' FROM S) = ''",
    "POSITION('b' IN S) > 1",
    "CHAR_LENGTH(S) + OCTET_LENGTH(F) > 3",
    "EXTRACT(YEAR FROM Da) = 2024 AND EXTRACT(HOUR FROM Ti) < 12",
    "CAST(In AS VARCHAR(10)) = '12'",
    "CAST('2024-01-31' AS DATE) = Da",
    "CASE WHEN In > 1 THEN 'a' ELSE S END = 'a'",
    "COALESCE(S, F, 'z') = 'z'",
    "NULLIF(In, 0) IS NULL",
    "Fl * 2.5 - Mo / 3 >= -1E3",
    "Wo + Si * In - LI < 2147483648",
    "TS > CAST('2024-01-31 12:00' AS TIMESTAMP)",
    "Bo = TRUE OR Bo = FALSE",
    "M = 'memo text' OR M LIKE '%x%'",
    "S || F = 'ab'",
    "#65 + #255 = 'A'",
    "\"S\" = 'it''s'",
    "[In] > 0",
    "((In > 0) AND (Si < 10)) OR (LI = 7)",
    "ABS(In) + ROUND(Fl, 2) + TRUNC(Mo, 0) > 0",
};

// Texts for the parser alone: filters, then select lists with "?",
// qualified names and nested queries.
constexpr const char* kStatements[] = {
    "SELECT a, b.c, ? FROM",
    "SELECT *",
    "SELECT x WHERE",
    "SELECT COUNT(*), SUM(a), AVG(DISTINCT b), MIN(c), MAX(d)",
    "SELECT a IN (SELECT b)",
    "SELECT EXISTS (SELECT 1), a",
    "SELECT x = 'ab'\n  AND y = 2147483648",
    "SELECT #0 + #255 + TRUE + 1.5",
    "SELECT -- comment\n a",
};

// The last three texts follow the column order of the import target's table. 9007199254740993 is
// 2^53 + 1, which a double cannot hold exactly, and the row numbered 4 has a name longer than its
// 20-character column.
std::vector<std::string> ImportTexts() {
  return {
      "1,\"a\"\"b\",\r\n",
      "  x y ,  'it''s'",
      "a''b\"\"c",
      "a\nb\n",
      "\"\",''",
      "1,\"abc",
      "1\r\n2,'ab\r\n",
      "Id,Name,Amount,Day,Note,Flag,Stamp,Wide,Big\n"
      "1,\"Ann\",12.50,2024-01-31,\"a memo\",True,2024-01-31 10:30:00.000,w,9007199254740993\n"
      "2,\"Bob\",-3,2023-12-01,,False,,,\n",
      "3,\"x\",1e3,2024-02-29,\"line\nbreak\",1,2024-02-29 23:59:59.999,ab,-1\n",
      "4,\"name longer than twenty characters\",abc,31/01/24,,maybe,bad,toolongtext,1.5\n",
  };
}

std::vector<std::string> RegistryTexts() {
  return {
      "[software\\Orvanta\\data]\n\"Server IP\"=\"10.0.0.5\"\n",
      "; settings\r\n\r\n[a]\r\n; inner\r\n\"x\"=\"1\"\r\n",
      "[a]\n\"q\\\"n\"=\"C:\\\\dir \\\"x\\\"\"\n",
      "[a]\n\"v\"=\"   \"\n\"e\"=\"\"\n@=\"d\"\n",
      "[a]\n\"Port\"=dword:00002ee5\n\"p\"=hex(2):41,00\n",
      "[Software\\ORVANTA]\n\"PORT\"=\"1\"\n[software\\orvanta]\n\"port\"=\"2\"\n",
      "; machine settings\n[software\\Orvanta]\n\"Server IP\"=\"10.0.0.5\"\n\"Flags\"=dword:00000001\n\n"
      "[software\\Orvanta\\data]\n; the data folder\n\"Directory\"=\"C:\\\\db\"\n",
      "[a  ]  \n\"v\"=\"x;y\"  \n",
      "[a\n",
      "[a]\n\"v\"=\"a\\tb\"\n",
  };
}

// A verified tree of a filter, or null when the filter does not verify.
TExpTokenPtr VerifiedTree(std::string_view text) {
  try {
    TExpressionParser parser(nullptr);
    parser.SetText(text);
    parser.NextToken();
    TExpTokenPtr tree = parser.ParseOrExpression(pfFilter | pfAggregates);
    TExpressionVerifier verifier(nullptr);
    verifier.SetNameResolver(nullptr, &ResolveFuzzColumn);
    verifier.VerifyExpression(*tree, false, true);
    return tree;
  } catch (const EKORVELEngineError&) {
    // Parse and verification errors both end here, so the caller just skips the tree seeds.
    return nullptr;
  }
}

}  // namespace

void WriteParserSeeds(const SeedSaver& save) {
  // Record bytes for the evaluator targets: text lengths and values that
  // are neither NULL nor empty for the first columns read.
  static constexpr char kRecord[] =
      "\x05hello\x03"
      "abc\x09\x01\x02\x03\x04\x05\x06\x07\x08\x0a\x10\x20\x30\x40\x50\x60"
      "\x70\x01\x0b\x00\x00\x00\x00\x00\x00\xf0\x3f";
  // The explicit length keeps the zero bytes inside the record, where a plain C string would stop,
  // and drops the literal's terminator. That leaves 37 bytes; the seeds store this length in one
  // byte, so the record must stay below 256.
  const std::string record(kRecord, sizeof kRecord - 1);
  int n = 0;
  for (const char* filter : kFilters) {
    // After this line n is one ahead of the number in the name, so the request flags n % 4 are 1
    // for filter0 and 0 for filter3.
    const std::string name = "filter" + std::to_string(n++);
    save("expression_parser", name, Join({pfFilter | pfAggregates}, filter));
    save("expression_evaluate", name,
         Join({static_cast<std::uint8_t>(record.size())}, record + filter));
    TExpTokenPtr tree = VerifiedTree(filter);
    if (tree == nullptr) continue;
    Bytes buffer;
    (void)SaveExpressionTree(tree.get(), buffer);
    Bytes received{0, static_cast<std::uint8_t>(record.size())};
    received.insert(received.end(), buffer.begin(), buffer.end());
    received.insert(received.end(), record.begin(), record.end());
    save("expression_received", name, received);
    // Request 720's tree as the server reads it: version, flags, tree.
    Bytes request{0, static_cast<std::uint8_t>(n % 4)};
    request.insert(request.end(), buffer.begin(), buffer.end());
    save("filter_request", name, request);
    // This changes the tree in place, so it must come after the seeds that start with 0 are built.
    // The stream saved next goes only into the "_old" seeds, which start with 1.
    ToStreamKinds(tree.get());
    (void)SaveExpressionTree(tree.get(), buffer);
    Bytes oldRequest{1, static_cast<std::uint8_t>(n % 4)};
    oldRequest.insert(oldRequest.end(), buffer.begin(), buffer.end());
    save("filter_request", name + "_old", oldRequest);
    Bytes old{1, static_cast<std::uint8_t>(record.size())};
    old.insert(old.end(), buffer.begin(), buffer.end());
    old.insert(old.end(), record.begin(), record.end());
    save("expression_received", name + "_old", old);
  }
  // Numbering restarts for each list; the prefix keeps filter0 and statement0 apart within the
  // same target.
  n = 0;
  for (const char* statement : kStatements) {
    save("expression_parser", "statement" + std::to_string(n++), Join({0x40 | 0x3F}, statement));
  }
  n = 0;
  for (const std::string& text : ImportTexts()) {
    // Options: the delimiter (',' ';' tab ' ' '|' ...), field names, decimal
    // comma, other date and time formats, no field list.
    for (std::uint8_t options : {0x00, 0x08, 0x31, 0x42, 0x80}) {
      // The target takes the delimiter from options % 8 and the rest from single bits: 0x31 gives
      // ';', a decimal comma and dd/mm/yy dates. The name shows the options in decimal, so that
      // seed of the first text is text0_49.
      save("import_parser", "text" + std::to_string(n) + "_" + std::to_string(options), Join({options}, text));
    }
    ++n;
  }
  n = 0;
  for (const std::string& text : RegistryTexts()) {
    // No head byte here, because the target writes its whole input to the store file.
    save("registry_store", "store" + std::to_string(n++), Bytes(text.begin(), text.end()));
  }
}

}  // namespace korvel::fuzz
