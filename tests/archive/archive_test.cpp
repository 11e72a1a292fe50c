// The archive's index against a small store written as the program writes
// it: what a search finds for what accountants type, the direction rule,
// files that must not be trusted, a store changed by hand, and read state
// that outlives the index.
#include "archive/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include "archive/text.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/stored_messages.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace kelvarin::archive {
namespace {

using anaf::Message;
using invoice::test::Ubl;

// The firm's CIF as bare digits. The UBL parties below write it as "RO36710483", so the direction
// rule and the firm filter work only if the prefix is ignored when the two are compared.
constexpr const char* kFirm = "36710483";  // the user's firm

// The store, the index cache and the read state lie in three sibling folders, so a test can delete
// or spoil one and leave the others whole. Members are built in order, each path from those above
// it, so dir has to stay first. Declare the Fixture before any Index: the notice callback writes
// into it, and the Index must be gone before it is.
struct Fixture {
  kelvarin::testing::TempDir dir;
  fs::path base{dir.path()};
  fs::path root{base / "arhiva"};
  fs::path cache{base / "cache"};
  fs::path data{base / "date"};
  std::vector<std::string> notices;

  // Reads root and cache when called, so a test that changes f.cache must do so before asking for
  // options. The lambda keeps this, which ties the options to this one Fixture at its present
  // address.
  IndexOptions options() {
    IndexOptions o;
    o.root = root;
    o.cacheFolder = cache;
    o.notice = [this](std::string_view l) { notices.emplace_back(l); };
    o.parseThreads = 2;
    return o;
  }

  // Returns null when the open fails, after recording the error text. EXPECT lets the test run on,
  // so callers assert the pointer before they use it.
  std::unique_ptr<Index> open(IndexOptions o) {
    auto i = Index::Open(std::move(o));
    EXPECT_TRUE(i.ok()) << (i.ok() ? "" : i.error().text());
    return i.ok() ? std::move(i).value() : nullptr;
  }
  std::unique_ptr<Index> open() { return open(options()); }

  // Turns the callback into a blocking call. The get() keeps this frame, and with it p, in place
  // until the callback has delivered. The callback must come exactly once: with none the test
  // hangs, and a second set_value throws. A failed sync is recorded and gives an empty report.
  static SyncReport sync(Index& index) {
    std::promise<util::Result<SyncReport>> p;
    index.sync([&](util::Result<SyncReport> r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : SyncReport{};
  }

  // The ids a query finds, newest first.
  static std::vector<std::string> ids(Index& index, const Query& q,
                                      const ReadState* rs = nullptr) {
    auto reader = Reader::Open(index);
    EXPECT_TRUE(reader.ok());
    std::vector<std::string> out;
    auto n = (*reader)->rows(
        q,
        [&](Row&& r) {
          // The vector keeps the order in which rows arrive, so the order itself can be compared.
          // Each row is answered with true, and the tests expect the complete list from that.
          out.push_back(r.id);
          return true;
        },
        rs);
    EXPECT_TRUE(n.ok()) << q.text << ": " << (n.ok() ? "" : n.error().text());
    return out;
  }
  // The set drops order, and duplicates with it. Use it for which messages match; a row delivered
  // twice shows only when the vector from ids() is compared.
  static std::set<std::string> found(Index& index, std::string_view text) {
    Query q;
    q.text = std::string(text);
    const auto v = ids(index, q);
    return {v.begin(), v.end()};
  }

  // Writes one invoice into the store. The message date (day first, with a time) is separate from
  // the invoice's issue date in u. The request id is "5" plus the id, so 1001 gets 51001, and the
  // archive is prepared under base/z1001, beside the store and not in it. Returns the message's
  // folder.
  fs::path invoiceMessage(const std::string& id, const std::string& tip, const Ubl& u,
                          const std::string& date, const std::string& cif = kFirm) {
    const Message m{date, cif, "5" + id, "Factura " + u.number, tip, id};
    kelvarin::testing::storeRaw(root, m, "zip",
                                kelvarin::testing::invoiceZip(base / ("z" + id), u));
    return store::Store(root).dir(m);
  }
  // Writes a message with no invoice in it: the request id is empty and the body is an error XML.
  // A search can find it by its type, details and date.
  fs::path plainMessage(const std::string& id, const std::string& tip, const std::string& date,
                        const std::string& details) {
    const Message m{date, kFirm, "", details, tip, id};
    kelvarin::testing::storeRaw(root, m, "xml", "<Eroare>nu este o factura</Eroare>");
    return store::Store(root).dir(m);
  }

  // A small store of real shape: invoices both ways (some typed only
  // "FACTURA"), a credit note, names with both forms of Romanian letters,
  // SPV's errors and a buyer's message.
  void fill() {
    // This name has the comma form of the letter and 1002's supplier the cedilla form, so a search
    // for "stefan" has to fold both. The payable does not fit the lines, which stay at the
    // fixture's own 1000.00 plus 190.00 VAT.
    Ubl a;
    a.number = "SIG84198";
    a.issueDate = "2026-12-18";
    a.payable = "207042.35";
    a.supplier = {"ȘTEFAN CONSTRUCȚII SRL", "RO18435725", "J12/1/2010"};
    a.customer = {"BETA SERVICII CONTABILE SRL", "RO36710483", "J22/3671/2016"};
    invoiceMessage("1001", "FACTURA PRIMITA", a, "18.12.2026 10:30:00");

    // The customer is left at the Ubl default, which has to remain the firm: the bare type
    // "FACTURA" gives no direction, and 1002 counts as received because of that party.
    Ubl b;  // typed "FACTURA": the firm is the customer
    b.number = "ALF-2026-0007";
    // Issued on 3 November and received on the 4th. The payable has no decimals, yet "1.500,00"
    // must find it.
    b.issueDate = "2026-11-03";
    b.payable = "1500";
    b.supplier = {"Ştefania Trans SRL", "RO24680135", "J40/2/2011"};  // cedilla
    invoiceMessage("1002", "FACTURA", b, "04.11.2026 09:00:00");

    Ubl c;  // typed "FACTURA": the firm is the supplier
    c.number = "BET-0042";
    c.issueDate = "2026-12-01";
    c.payable = "99.90";
    c.supplier = {"BETA SERVICII CONTABILE SRL", "RO36710483", "J22/3671/2016"};
    c.customer = {"GAMMA PRODUCTIE SA", "RO11223344", "J01/3/2000"};
    invoiceMessage("1003", "FACTURA", c, "02.12.2026 08:15:00");

    // Issued exactly one year before 1001, so "18.12.2025" and "18.12.2026" must find different
    // messages. Its amount shares leading digits with 1001's: "207.04" is an amount with two
    // decimals and finds this one, while "207.042" has a thousands dot and finds 207042.35.
    Ubl d;  // a credit note sent, SPV says so
    d.creditNote = true;
    d.number = "NC-77";
    d.issueDate = "2025-12-18";
    d.payable = "-207.04";
    d.supplier = c.supplier;
    d.customer = c.customer;
    invoiceMessage("1004", "FACTURA TRIMISA", d, "19.12.2025 12:00:00");

    // The details repeat 1001's number, so a search for it finds both the invoice and its error.
    // It came at 11:00, half an hour after 1001, so their order depends on the time and not just
    // the day.
    plainMessage("1005", "ERORI FACTURA", "18.12.2026 11:00:00", "Erori de validare SIG84198");
    // The type says both PRIMIT and TRANSMIS and must still become a buyer's message. The details
    // name ștefan, which brings a message without an invoice into that search.
    plainMessage("1006", "MESAJ CUMPARATOR PRIMIT / MESAJ CUMPARATOR TRANSMIS",
                 "17.12.2026 16:00:00", "Marfa refuzată de ștefan");
    plainMessage("1007", "RECIPISA", "10.10.2026 10:00:00", "Recipisă");
  }
};

// ------------------------------------------------------------------ search

TEST(ArchiveSearch, FindsWhatAccountantsType) {
  Fixture f;
  f.fill();
  auto index = f.open();
  ASSERT_TRUE(index);
  const SyncReport r = Fixture::sync(*index);
  // Seven folders, of which four hold an invoice. The error, the buyer's message and the RECIPISA
  // are indexed too but do not count as invoices.
  EXPECT_EQ(r.added, 7u);
  EXPECT_EQ(r.invoices, 4u);

  using Ids = std::set<std::string>;
  // The sets are compared whole, so a hit too many fails like a missing one. Words narrow
  // together: "stefan" finds 1001, 1002 and 1006, and adding "12.2026" drops 1002, whose dates are
  // both in November.
  const struct {
    std::string typed;
    Ids expected;
  } cases[] = {
      // Diacritics (comma and cedilla) and case do not matter.
      {"ștefan", {"1001", "1002", "1006"}},
      {"ştefan", {"1001", "1002", "1006"}},
      {"STEFAN", {"1001", "1002", "1006"}},
      {"constructii", {"1001"}},
      {"CONSTRUCȚII", {"1001"}},
      // Names shown on screen, numbers, prefixes.
      {"sigma", {}},
      {"SIG84198", {"1001", "1005"}},
      {"sig841", {"1001", "1005"}},
      {"alf-2026-0007", {"1002"}},
      {"gamma", {"1003", "1004"}},
      // A CIF with or without "RO".
      {"RO18435725", {"1001"}},
      {"18435725", {"1001"}},
      {"ro11223344", {"1003", "1004"}},
      // Amounts in every way they are written.
      {"207042,35", {"1001"}},
      {"207.042,35", {"1001"}},
      {"207042.35", {"1001"}},
      {"207.042", {"1001"}},
      {"207.04", {"1004"}},
      {"207,04", {"1004"}},
      {"1.500,00", {"1002"}},
      {"1500", {"1002", "1001" /* its lines: 1000 and the VAT's taxable */}},
      {"99,9", {"1003"}},
      // Dates: the invoice's issue day and the message's day; months.
      {"18.12.2026", {"1001", "1005"}},
      {"2026-12-18", {"1001", "1005"}},
      {"12.2026", {"1001", "1003", "1005", "1006"}},
      {"11.2026", {"1002"}},
      {"18.12.2025", {"1004"}},
      // Several words narrow.
      {"stefan sig84198", {"1001"}},
      {"stefan 12.2026", {"1001", "1006"}},
      {"stefan 999999", {}},
      // Notes, lines, kinds of message.
      {"hartie copiator", {"1001", "1002", "1003", "1004"}},
      {"refuzata", {"1006"}},
      {"erori spv", {"1005"}},
  };
  for (const auto& c : cases) {
    const Ids got = Fixture::found(*index, c.typed);
    // Here only the presence of 1002 is required. The set listed for "1500" is not compared,
    // because other numbers beginning with those digits may match as well.
    if (c.typed == "1500") {
      // A bare number is a prefix of every token it begins.
      EXPECT_TRUE(got.count("1002")) << c.typed;
      continue;
    }
    EXPECT_EQ(got, c.expected) << "typed: " << c.typed;
  }
}

TEST(ArchiveSearch, TypedTextNeverChangesTheQuery) {
  Fixture f;
  f.fill();
  auto index = f.open();
  ASSERT_TRUE(index);
  Fixture::sync(*index);
  // FTS5's own syntax, SQL and stray quotes are only text to look for.
  for (const char* typed :
       {"\"", "\"\"", "stefan\" OR \"gamma", "*", "NEAR(stefan gamma)", "stefan OR gamma",
        "'; DROP TABLE messages; --", "body:stefan", "^stefan", "(", ")", "-", "+", "„ștefan”",
        "stefan AND", "NOT gamma", "\xff\xfe", "a\"b*c"}) {
    Query q;
    q.text = typed;
    auto reader = Reader::Open(*index);
    ASSERT_TRUE(reader.ok());
    // The rows are thrown away because success is the whole check. Text that is only punctuation,
    // or bytes that are not UTF-8, must give an answer and not an error.
    auto n = (*reader)->rows(q, [](Row&&) { return true; });
    EXPECT_TRUE(n.ok()) << typed << ": " << (n.ok() ? "" : n.error().text());
  }
  // Taken as an operator, OR would return 1001, 1002, 1003, 1004 and 1006. Taken as words, all of
  // them must occur in one message, and no message has both stefan and gamma.
  EXPECT_EQ(Fixture::found(*index, "stefan OR gamma"), std::set<std::string>{});
  EXPECT_EQ(Fixture::found(*index, "„ștefan”"),
            (std::set<std::string>{"1001", "1002", "1006"}));
  auto reader = Reader::Open(*index);
  // All seven messages are still there after the DROP TABLE text has been through a search.
  EXPECT_EQ(*(*reader)->count(), 7u);
}

TEST(ArchiveSearch, FiltersNarrowAndRowsComeNewestFirst) {
  Fixture f;
  f.fill();
  auto index = f.open();
  ASSERT_TRUE(index);
  Fixture::sync(*index);
  Query all;
  // Newest means the message's date and time, not the invoice's issue date. Compared as day-first
  // text, 1004's "19.12.2025" would come before "18.12.2026"; as a date it is the oldest and comes
  // last.
  EXPECT_EQ(Fixture::ids(*index, all),
            (std::vector<std::string>{"1005", "1001", "1006", "1003", "1002", "1007", "1004"}));

  // Each case names just the fields it filters by and leaves the rest at their defaults, which
  // must not filter. Designated initializers have to follow the order in which Query declares its
  // fields.
  const struct {
    const char* name;
    Query q;
    std::vector<std::string> expected;
  } cases[] = {
      {"received", {.direction = Direction::Received}, {"1001", "1002"}},
      {"sent", {.direction = Direction::Sent}, {"1003", "1004"}},
      {"errors", {.direction = Direction::SpvError}, {"1005"}},
      {"buyer", {.direction = Direction::BuyerMessage}, {"1006"}},
      {"other", {.direction = Direction::Other}, {"1007"}},
      {"firm with RO", {.firm = "RO36710483"}, {"1005", "1001", "1006", "1003", "1002", "1007",
                                                "1004"}},
      {"another firm", {.firm = "11111111"}, {}},
      {"december", {.period = {"2026-12-01", "2026-12-31"}}, {"1005", "1001", "1006", "1003"}},
      {"from only", {.period = {"2026-12-18", ""}}, {"1005", "1001"}},
      {"partner", {.partner = "ro11223344"}, {"1003", "1004"}},
      {"partner and period",
       {.period = {"2026-01-01", "2026-12-31"}, .partner = "11223344"},
       {"1003"}},
      {"text and direction", {.text = "sig84198", .direction = Direction::Received}, {"1001"}},
      {"limit", {.limit = 2}, {"1005", "1001"}},
  };
  // The period also applies to messages without an invoice, since December includes 1005 and 1006,
  // and an empty end leaves it open. The partner is the other party: for the sent 1003 and 1004
  // that is the customer. The limit keeps the first rows of the newest-first order.
  for (const auto& c : cases) EXPECT_EQ(Fixture::ids(*index, c.q), c.expected) << c.name;
}

TEST(ArchiveSearch, RowsCarryTheInvoiceExactly) {
  Fixture f;
  f.fill();
  auto index = f.open();
  ASSERT_TRUE(index);
  Fixture::sync(*index);
  auto reader = Reader::Open(*index);
  ASSERT_TRUE(reader.ok());
  auto row = (*reader)->rowById("1001");
  // An error and an id that is not there are two different outcomes, so both are ruled out before
  // the double dereference. r points into row, which has to stay in scope.
  ASSERT_TRUE(row.ok() && row->has_value());
  const Row& r = **row;
  EXPECT_TRUE(r.invoice);
  EXPECT_EQ(r.number, "SIG84198");
  EXPECT_EQ(r.issueDate, "2026-12-18");
  EXPECT_EQ(r.payable, "207042.35");
  // Net and VAT agree with each other (19% of 1000.00 is 190.00) but not with the payable of
  // 207042.35. The index therefore has to carry each amount as the invoice states it and not work
  // one out from the others.
  EXPECT_EQ(r.taxExclusive, "1000.00");
  EXPECT_EQ(r.vatTotal, "190.00");
  EXPECT_EQ(r.currency, "RON");
  // A received invoice shows its supplier as partner. Folding serves the search alone: the row
  // keeps the diacritics, and the CIF keeps its "RO".
  EXPECT_EQ(r.partnerName, "ȘTEFAN CONSTRUCȚII SRL");
  EXPECT_EQ(r.partnerCif, "RO18435725");
  EXPECT_EQ(r.direction, Direction::Received);
  EXPECT_FALSE(r.creditNote);
  // The details are fetched by the row's key in the index, not by the message id used above.
  auto d = (*reader)->detail(r.key);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->lines.size(), 2u);
  EXPECT_EQ(d->lines[1].amount, "200.00");
  EXPECT_EQ(d->lines[1].quantity, "2.000");
  EXPECT_EQ(d->lines[1].unitCode, "H87");
  ASSERT_EQ(d->vat.size(), 1u);
  EXPECT_EQ(d->vat[0].percent, "19.00");
  EXPECT_EQ(d->notes.size(), 1u);
  auto nc = (*reader)->rowById("1004");
  ASSERT_TRUE(nc.ok() && nc->has_value());
  EXPECT_TRUE((*nc)->creditNote);
  EXPECT_EQ((*nc)->payable, "-207.04");
}

// --------------------------------------------------------------- direction

TEST(ArchiveDirection, FromTheTypeElseFromTheInvoice) {
  Fixture f;
  f.fill();
  auto index = f.open();
  ASSERT_TRUE(index);
  Fixture::sync(*index);
  auto reader = Reader::Open(*index);
  const struct {
    const char* id;
    Direction d;
  } cases[] = {
      {"1001", Direction::Received},      // FACTURA PRIMITA
      {"1002", Direction::Received},      // FACTURA, the firm the customer
      {"1003", Direction::Sent},          // FACTURA, the firm the supplier
      {"1004", Direction::Sent},          // FACTURA TRIMISA
      {"1005", Direction::SpvError},      // ERORI FACTURA
      {"1006", Direction::BuyerMessage},  // MESAJ CUMPARATOR ...
      {"1007", Direction::Other},         // RECIPISA
  };
  for (const auto& c : cases) {
    auto row = (*reader)->rowById(c.id);
    ASSERT_TRUE(row.ok() && row->has_value()) << c.id;
    EXPECT_EQ((*row)->direction, c.d) << c.id;
  }
  // The type alone, without an invoice. Case and outer spaces do not matter. A bare "FACTURA"
  // gives no value, and that is what sends the decision on to the invoice's parties, as for 1002
  // and 1003.
  EXPECT_EQ(DirectionOfType(" factura primita "), Direction::Received);
  EXPECT_EQ(DirectionOfType("FACTURA"), std::nullopt);
  EXPECT_EQ(DirectionName(Direction::BuyerMessage), "Mesaje cumpărător");
}

// ----------------------------------------------------------- sync and stamps

TEST(ArchiveSync, StoreChangedByHandBetweenTwoSyncs) {
  Fixture f;
  f.fill();
  {
    // The block closes the index before the store is changed, so the second open has to rely on
    // what the file kept. The first sync reports a rebuild because the cache was still empty.
    auto index = f.open();
    ASSERT_TRUE(index);
    const SyncReport first = Fixture::sync(*index);
    EXPECT_TRUE(first.rebuilt);
    EXPECT_EQ(first.added, 7u);
  }
  // A folder removed, a meta.txt edited, a folder added by hand.
  const Message gone{"04.11.2026 09:00:00", kFirm, "51002", "", "FACTURA", "1002"};
  // The folder is worked out from the message's fields. The details are left empty here although
  // the stored message had some, so the path must not depend on them; a wrong path would remove
  // nothing and the count of removed messages would be 0.
  fs::remove_all(store::Store(f.root).dir(gone));
  const Message edited{"10.10.2026 10:00:00", kFirm, "", "", "RECIPISA", "1007"};
  const fs::path meta = store::Store(f.root).dir(edited) / "meta.txt";
  // Writes the file anew with the same fields and a different detalii. The stream is a temporary,
  // so the text is on disk when the statement ends.
  std::ofstream(meta, std::ios::trunc)
      << "id=1007\ntip=RECIPISA\ncif=36710483\ndata_creare=10.10.2026 10:00:00\n"
         "id_solicitare=\ndetalii=Recipisă corectată de mână\n";
  f.plainMessage("1008", "RECIPISA", "20.12.2026 10:00:00", "Adăugat de mână");

  auto index = f.open();
  ASSERT_TRUE(index);
  const SyncReport second = Fixture::sync(*index);
  EXPECT_FALSE(second.rebuilt);
  // Seven less one removed plus one added is seven again, so this number alone would hide the
  // changes. The three counts below tell them apart.
  EXPECT_EQ(second.seen, 7u);
  EXPECT_EQ(second.added, 1u);
  EXPECT_EQ(second.changed, 1u);
  EXPECT_EQ(second.removed, 1u);
  EXPECT_EQ(Fixture::found(*index, "corectata"), std::set<std::string>{"1007"});
  // Only 1002 had this word, so a removed message must leave the text search as well as the list.
  EXPECT_EQ(Fixture::found(*index, "alf"), std::set<std::string>{});
  EXPECT_EQ(Fixture::found(*index, "adaugat"), std::set<std::string>{"1008"});

  // Nothing changed: nothing read again.
  const SyncReport third = Fixture::sync(*index);
  EXPECT_EQ(third.added + third.changed + third.removed, 0u);
  EXPECT_EQ(third.seen, 7u);
}

TEST(ArchiveSync, AddedMessageIsSeenByAReaderAtOnce) {
  Fixture f;
  f.fill();
  auto index = f.open();
  ASSERT_TRUE(index);
  Fixture::sync(*index);
  // Opened before the message is added on purpose: the new row must show through a reader that
  // already exists, without opening another.
  auto reader = Reader::Open(*index);
  ASSERT_TRUE(reader.ok());

  Ubl u;
  u.number = "NOU-1";
  u.payable = "12.34";
  const fs::path folder = f.invoiceMessage("2001", "FACTURA PRIMITA", u, "21.12.2026 10:00:00");
  // Repeats by hand what invoiceMessage() stored, including the derived values: "5" and 2001 give
  // 52001, and the details are "Factura " and the number. Change both together.
  const Message m{"21.12.2026 10:00:00", kFirm, "52001", "Factura NOU-1", "FACTURA PRIMITA",
                  "2001"};
  // The clock starts once the files are written, so it measures adding the message and reading its
  // row back.
  const auto start = std::chrono::steady_clock::now();
  std::promise<util::Result<AddReport>> p;
  index->add(store::Describe(folder, "zip", m),
             [&](util::Result<AddReport> r) { p.set_value(std::move(r)); });
  auto added = p.get_future().get();
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_TRUE(added->invoice);
  auto row = (*reader)->row(added->key);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->number, "NOU-1");
  EXPECT_EQ((*row)->under, fs::relative(folder, f.root).generic_string());
  // A sanity bound far above the goal, for a loaded machine and sanitizers.
  EXPECT_LT(took, std::chrono::seconds(2));
  // The next sync knows it by its stamp.
  const SyncReport s = Fixture::sync(*index);
  // add() must record the same stamp a sync would work out. Otherwise this sync would read the
  // folder again and count it as changed.
  EXPECT_EQ(s.added + s.changed, 0u);
}

// -------------------------------------------------------- files not trusted

TEST(ArchiveFile, WhatStandsInThePlaceOfTheIndexIsSetAsideAndRebuilt) {
  // Each make leaves something unusable at p, the path where the index belongs, or next to it. The
  // outcome asked for is the same throughout: one notice, a working index with all seven messages,
  // and a regular file at p.
  const struct {
    const char* name;
    std::function<void(Fixture&, const fs::path&)> make;
  } cases[] = {
      {"damaged", [](Fixture&, const fs::path& p) {
         std::ofstream(p, std::ios::binary) << std::string(8192, 'x');
       }},
      {"truncated sqlite", [](Fixture& f, const fs::path& p) {
         {
           // The inner block closes the index, so the file is complete on disk before it is cut.
           auto i = f.open();
           Fixture::sync(*i);
         }
         // Leaves 4196 bytes. SQLite's header is the first 100 bytes, so the file still begins
         // like a proper database and the damage lies further in.
         fs::resize_file(p, 4096 + 100);
       }},
      {"another store",
       [](Fixture& f, const fs::path& p) {
         // Builds a sound index of a different store and moves it to the name that belongs to
         // f.root. Format and schema are right, so only a record of the store inside the file can
         // give it away.
         IndexOptions o = f.options();
         o.root = f.base / "alt";
         fs::create_directories(o.root);
         { auto i = f.open(o); }
         fs::rename(IndexPath(f.cache, o.root), p);
       }},
      {"another schema",
       [](Fixture& f, const fs::path& p) {
         { auto i = f.open(); }
         // Needs the sqlite3 command-line tool on the machine. A failed ASSERT leaves just this
         // lambda, not the test around it.
         ASSERT_EQ(std::system(("sqlite3 '" + p.string() + "' 'PRAGMA user_version=99'").c_str()),
                   0);
       }},
      {"another program's database",
       [](Fixture&, const fs::path& p) {
         ASSERT_EQ(std::system(("sqlite3 '" + p.string() + "' 'CREATE TABLE t(x)'").c_str()), 0);
       }},
      {"link", [](Fixture& f, const fs::path& p) {
         // The target lies outside the cache and holds a known text, which is compared at the end
         // of the loop: the link may be set aside, but nothing may be written through it.
         std::ofstream(f.base / "tinta") << "nu se atinge";
         fs::create_symlink(f.base / "tinta", p);
       }},
      {"fifo", [](Fixture&, const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](Fixture&, const fs::path& p) { fs::create_directories(p / "ceva"); }},
      {"link as wal", [](Fixture& f, const fs::path& p) {
         // p itself does not exist here. SQLite derives the name of its write-ahead log by adding
         // "-wal", so a link waiting under that name could lead its writes to the target.
         std::ofstream(f.base / "tinta") << "nu se atinge";
         fs::create_symlink(f.base / "tinta", p.string() + "-wal");
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.fill();
    fs::create_directories(f.cache);
    const fs::path p = IndexPath(f.cache, f.root);
    c.make(f, p);
    // Some of the make steps open an index themselves and may leave notices. Clearing them makes
    // the count of one belong to the open below.
    f.notices.clear();
    auto index = f.open();
    ASSERT_TRUE(index) << c.name;
    EXPECT_EQ(f.notices.size(), 1u) << c.name;
    const SyncReport r = Fixture::sync(*index);
    EXPECT_EQ(r.seen, 7u) << c.name;
    EXPECT_EQ(Fixture::found(*index, "sig84198").size(), 2u) << c.name;
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a link that had been left in place and
    // report its regular target, and the check would pass wrongly.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    if (fs::exists(f.base / "tinta")) {
      EXPECT_EQ(kelvarin::testing::slurp(f.base / "tinta"), "nu se atinge") << c.name;
    }
  }
}

TEST(ArchiveFile, OldInboxCachesGoOnFirstOpen) {
  Fixture f;
  fs::create_directories(f.cache);
  fs::create_directories(f.root);
  // The clean-up goes by name: the finished inbox file and its temporary go, while
  // registru-anaf.txt in the same folder has to stay.
  std::ofstream(f.cache / "inbox-0123456789abcdef.bin") << "x";
  std::ofstream(f.cache / ".tmp-inbox-0123456789abcdef.bin-abc") << "x";
  std::ofstream(f.cache / "registru-anaf.txt") << "x";
  auto index = f.open();
  ASSERT_TRUE(index);
  EXPECT_FALSE(fs::exists(f.cache / "inbox-0123456789abcdef.bin"));
  EXPECT_FALSE(fs::exists(f.cache / ".tmp-inbox-0123456789abcdef.bin-abc"));
  EXPECT_TRUE(fs::exists(f.cache / "registru-anaf.txt"));
}

TEST(ArchiveFile, ReadOnlyFolderIsAnErrorOrAnIndexInMemory) {
  Fixture f;
  f.fill();
  if (::geteuid() == 0) {
    // Root writes anywhere: a cache folder that cannot be made instead.
    std::ofstream(f.base / "fisier") << "x";
    f.cache = f.base / "fisier" / "cache";
  } else {
    fs::create_directories(f.cache);
    // The folder can still be listed and entered, but no file can be created in it.
    fs::permissions(f.cache, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // Without memoryFallback the open has to fail with "readonly" and not fall back quietly. The
  // count of one notice further down covers this attempt too, so it must leave none.
  auto refused = Index::Open(f.options());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is("readonly")) << refused.error().text();

  IndexOptions o = f.options();
  o.memoryFallback = true;
  auto index = f.open(o);
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->inMemory());
  EXPECT_EQ(f.notices.size(), 1u);
  Fixture::sync(*index);
  EXPECT_EQ(Fixture::found(*index, "stefan").size(), 3u);
  // By default each in-memory SQLite connection has a database of its own. The count shows that a
  // reader sees the data the index has written.
  auto reader = Reader::Open(*index);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(*(*reader)->count(), 7u);
  if (::geteuid() != 0) fs::permissions(f.cache, fs::perms::owner_all);
}

// -------------------------------------------------------------- read state

TEST(ArchiveReadState, KeptAcrossARebuiltIndexAndUsedByTheSearch) {
  Fixture f;
  f.fill();
  {
    // The block closes the read state, so the checks below read what reached the disk. Three ids
    // are marked and 1005 is unmarked again, which leaves 1001 and 1003.
    auto rs = ReadState::Open(f.data);
    ASSERT_TRUE(rs.ok()) << rs.error().text();
    ASSERT_TRUE((*rs)->mark({"1001", "1003", "1005"}, true).ok());
    ASSERT_TRUE((*rs)->mark({"1005"}, false).ok());
  }
  // The index is rebuilt from nothing; the read state is the user's.
  fs::remove_all(f.cache);
  auto index = f.open();
  ASSERT_TRUE(index);
  Fixture::sync(*index);
  auto rs = ReadState::Open(f.data);
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ((*rs)->size(), 2u);
  EXPECT_TRUE((*rs)->isRead("1001"));
  EXPECT_FALSE((*rs)->isRead("1005"));
  Query q;
  // This filter needs the read state passed along with the query, because the rebuilt index knows
  // nothing of it. Seven messages less two read leaves five, still newest first.
  q.onlyUnread = true;
  EXPECT_EQ(Fixture::ids(*index, q, rs->get()),
            (std::vector<std::string>{"1005", "1006", "1002", "1007", "1004"}));
  auto reader = Reader::Open(*index);
  auto firms = (*reader)->firms(rs->get());
  ASSERT_TRUE(firms.ok());
  // Firms are keyed by the CIF without "RO", as the messages carry it.
  EXPECT_EQ((*firms)[kFirm].messages, 7u);
  EXPECT_EQ((*firms)[kFirm].unread, 5u);
}

TEST(ArchiveReadState, DamagedFileIsKeptAsideNotDeleted) {
  Fixture f;
  fs::create_directories(f.data);
  const fs::path p = f.data / kReadStateFile;
  // Read marks cannot be recovered from the store as the index can, so a file that cannot be read
  // must be kept and not replaced.
  std::ofstream(p, std::ios::binary) << std::string(4096, 'z');
  auto rs = ReadState::Open(f.data, [&](std::string_view l) { f.notices.emplace_back(l); });
  ASSERT_TRUE(rs.ok()) << rs.error().text();
  EXPECT_EQ(f.notices.size(), 1u);
  EXPECT_EQ((*rs)->size(), 0u);
  // The suffix is added to the full file name, and the old bytes must be there unchanged.
  EXPECT_EQ(kelvarin::testing::slurp(p.string() + ".deteriorat"), std::string(4096, 'z'));
  // The new, empty state has to accept marks at once, in the same session that set the old file
  // aside.
  ASSERT_TRUE((*rs)->mark({"9"}, true).ok());
}

// ------------------------------------------------------------------ periods

TEST(ArchivePeriod, AroundToday) {
  // Today is passed in as text, so the results do not depend on the clock. The cases sit on the
  // edges: February 2024 has 29 days, the month before January 2026 is December 2025, and 30
  // November belongs to the quarter from October to December. Both ends are days within the
  // period.
  const struct {
    PeriodKind kind;
    const char* today;
    Period expected;
  } cases[] = {
      {PeriodKind::ThisMonth, "2024-02-10", {"2024-02-01", "2024-02-29"}},
      {PeriodKind::LastMonth, "2026-01-05", {"2025-12-01", "2025-12-31"}},
      {PeriodKind::ThisQuarter, "2026-11-30", {"2026-10-01", "2026-12-31"}},
      {PeriodKind::ThisYear, "2026-06-15", {"2026-01-01", "2026-12-31"}},
  };
  for (const auto& c : cases) {
    const Period p = PeriodOf(c.kind, c.today);
    EXPECT_EQ(p.from, c.expected.from) << c.today;
    EXPECT_EQ(p.to, c.expected.to) << c.today;
  }
}

}  // namespace
}  // namespace kelvarin::archive
