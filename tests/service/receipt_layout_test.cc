// Receipt bytes: the column arithmetic of the layout, the optional rows, and the in-memory spooler.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/clock.h"
#include "service/printer/escpos.h"
#include "service/printer/spooler.h"

namespace norla::service::printer {
namespace {

// Builder puts these two bytes out as soon as it is constructed, so every expected string built
// from Bytes() starts with them.
const std::string kInit("\x1b\x40", 2);
// The same six bytes that Feed(4) followed by Cut() produce, and BuildPOSReceipt must end with
// them.
const std::string kTail("\x1b\x64\x04\x1d\x56\x01", 6);

// std::string(n, c) can repeat only a single byte, and a Chinese character takes three in UTF-8,
// hence this helper. A count of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The smallest ordinary sale: no member, phone, discount, change, points or footer, so a test can
// switch on just the optional rows it needs. The amount of the one item is 2 x 3.5 = 7.
ReceiptData Sample() {
  ReceiptData r;
  r.shop_name = "小店";
  r.txn_no = "POS202401010001";
  r.cashier_name = "Ann";
  core::ParseUTC("2024-05-01 08:30:00", r.time);
  r.items = {{"可乐", 2, 3.5, 7}};
  r.subtotal = 7;
  r.total = 7;
  r.payment_method = "现金";
  r.paid_amount = 7;
  return r;
}

TEST(ReceiptLayoutTest, WorkedItemLineAtThirtyTwoColumns) {
  Builder b(32);
  b.ThreeCol("可乐", FormatQty(2), "7.00");
  // At 32 columns the name gets 32 - 16 = 16, the quantity 6 and the amount 10. The name is 4
  // columns wide and takes 12 spaces, "x2" takes 4 and "7.00" takes 6.
  EXPECT_EQ(b.Bytes(), kInit + "可乐" + std::string(12, ' ') + std::string(4, ' ') + "x2" +
                           std::string(6, ' ') + "7.00\n");
  // Columns are not bytes: the two characters fill 4 columns but 6 bytes, so this line is 34 bytes
  // long and still 32 wide.
  EXPECT_EQ(DisplayWidth("可乐" + std::string(12, ' ') + "    x2      7.00"), 32);
}

TEST(ReceiptLayoutTest, CommandsAndRulesAreTheirBytes) {
  Builder b(8);
  b.AlignLeft()
      .AlignCenter()
      .Bold(true)
      .Bold(false)
      .DoubleSize()
      .NormalSize()
      .Feed(4)
      .Cut()
      .Line()
      .DoubleLine();
  // Six commands of three bytes make 18. The length has to be given because some arguments are
  // zero bytes, at which a plain literal would end.
  EXPECT_EQ(b.Bytes(),
            kInit +
                std::string("\x1b\x61\x00\x1b\x61\x01\x1b\x45\x01\x1b\x45\x00\x1d\x21\x11\x1d\x21\x00", 18) +
                kTail + "--------\n========\n");
}

TEST(ReceiptLayoutTest, RowsAndPadding) {
  struct Case {
    int width;
    std::string left, right, want;
  } cases[] = {
      {16, "单号:", "A1", "单号:         A1\n"},   // 5 + 9 spaces + 2
      {8, "合计:", "¥100.00", "合计: ¥100.00\n"},  // too wide: exactly one space
      {10, "", "", std::string(10, ' ') + "\n"},
  };
  for (const auto& c : cases) {
    Builder b(c.width);
    b.Row(c.left, c.right);
    EXPECT_EQ(b.Bytes(), kInit + c.want) << c.left;
  }
  // The sign counts as two columns, which is why the total row of the whole receipt has 32 - 5 - 6
  // = 21 spaces before "¥6.00".
  EXPECT_EQ(DisplayWidth("¥"), 2);
  // The literal is split because a hex escape takes in every hex digit that follows, and "a" is
  // one.
  EXPECT_EQ(DisplayWidth("\xff"
                         "a"),
            3);                          // an undecodable byte counts as a replacement character
  EXPECT_EQ(PadRight("可乐", 3), "可");  // a straddling character is dropped, the field is short
  EXPECT_EQ(PadLeft("ab", 4), "  ab");
  // Cutting ends at the first character that does not fit. After "a" the wide one would reach
  // column 3, and the "b" behind it is not pulled forward.
  EXPECT_EQ(TruncateToWidth("a可b", 2), "a");
}

TEST(ReceiptLayoutTest, QuantitiesPrintAsWeighedOrCounted) {
  // 1.255 keeps three decimals while 1.0004 loses its fourth and then its trailing zeros, leaving
  // "x1".
  struct Case {
    double qty;
    const char* want;
  } cases[] = {{2, "x2"}, {0.35, "x0.35"}, {2.5, "x2.5"}, {1.255, "x1.255"}, {1.0004, "x1"}, {-1, "x-1"}};
  for (const auto& c : cases) EXPECT_EQ(FormatQty(c.qty), c.want) << c.qty;
}

TEST(ReceiptLayoutTest, LongNamesAreCutToTheirField) {
  const std::string twenty = Repeat("品", 20);
  for (int width : {32, 48}) {
    ReceiptData r = Sample();
    r.items = {{twenty, 1, 1, 1}, {Repeat("a", width - 16), 1, 1, 1}};
    std::string bytes = BuildPOSReceipt(r, width);
    // The name field is width - 16 and the two dots take 2 of it, so (32 - 18) / 2 = 7 characters
    // stay, and 15 at width 48.
    int keep = (width - 18) / 2;
    EXPECT_NE(bytes.find(Repeat("品", keep) + ".." + "    x1"), std::string::npos) << width;
    EXPECT_EQ(bytes.find(Repeat("品", keep + 1)), std::string::npos) << width;
    // A name of exactly the field's width is printed whole, with no space after it.
    EXPECT_NE(bytes.find(Repeat("a", width - 16) + "    x1      1.00\n"), std::string::npos) << width;
  }
}

TEST(ReceiptLayoutTest, WholeReceiptInOrder) {
  ReceiptData r = Sample();
  r.address = "一号路";
  r.phone = "123";
  r.member_name = "Bob";
  r.discount = 1;
  r.total = 6;
  r.change = 3;
  r.points = 6;
  // Replaces the UTC stamp from Sample, whose printed hour would depend on the zone of the
  // machine.
  ASSERT_TRUE(core::ParseLocal("2024-05-01 16:30:00", r.time));
  std::string got = BuildPOSReceipt(r, 32);
  // The stamp is shown in the process's zone.
  const std::string want =
      kInit + std::string("\x1b\x61\x01\x1b\x45\x01\x1d\x21\x11", 9) + "小店\n" +
      std::string("\x1d\x21\x00\x1b\x45\x00", 6) + "一号路\nTel: 123\n" + std::string(32, '=') + "\n" +
      std::string("\x1b\x61\x00", 3) + "单号:" + std::string(12, ' ') + "POS202401010001\n" +
      "收银:" + std::string(24, ' ') + "Ann\n" + "时间:" + std::string(8, ' ') + core::FormatLocal(r.time) +
      "\n" + "会员:" + std::string(21, ' ') + "Bob ()\n" + std::string(32, '-') + "\n" +
      std::string("\x1b\x45\x01", 3) + "商品" + std::string(12, ' ') + "  数量      金额\n" +
      std::string("\x1b\x45\x00", 3) + std::string(32, '-') + "\n" + "可乐" + std::string(12, ' ') +
      "    x2      7.00\n" + std::string(32, '-') + "\n" + "小计:" + std::string(23, ' ') + "7.00\n" +
      "优惠:" + std::string(22, ' ') + "-1.00\n" + std::string("\x1b\x45\x01", 3) +
      "合计:" + std::string(21, ' ') + "¥6.00\n" + std::string("\x1b\x45\x00", 3) + std::string(32, '-') +
      "\n" + "支付方式:" + std::string(19, ' ') + "现金\n" + "实收:" + std::string(23, ' ') + "7.00\n" +
      "找零:" + std::string(23, ' ') + "3.00\n" + "本次积分:" + std::string(21, ' ') + "+6\n" +
      std::string(32, '=') + "\n" + std::string("\x1b\x61\x01", 3) + "谢谢惠顾，欢迎再次光临！\n" + kTail;
  EXPECT_EQ(got, want);
  // The expected text above is built with FormatLocal itself, so only this literal notices if
  // parsing and formatting shift the hour together.
  EXPECT_NE(got.find("2024-05-01 16:30:00"), std::string::npos);
}

TEST(ReceiptLayoutTest, OptionalRowsAndFooter) {
  ReceiptData r = Sample();
  r.items.clear();
  r.footer = "再见";
  std::string got = BuildPOSReceipt(r, 32);
  EXPECT_EQ(got.substr(0, 2), kInit);
  EXPECT_EQ(got.substr(got.size() - kTail.size()), kTail);
  for (const char* absent : {"优惠:", "找零:", "本次积分:", "会员:", "Tel:", "谢谢惠顾"}) {
    EXPECT_EQ(got.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(got.find("再见\n"), std::string::npos);
  // No items: the header row between two rules, followed at once by a third.
  const std::string rule = std::string(32, '-') + "\n";
  // Bold is switched off after the header row, then one rule closes the header and the next closes
  // the empty item list.
  EXPECT_NE(got.find(std::string("\x1b\x45\x00", 3) + rule + rule + "小计:"), std::string::npos);
  // An empty shop name still takes its line.
  EXPECT_NE(got.find(std::string("\x1d\x21\x11", 3) + "小店\n"), std::string::npos);
  r.shop_name.clear();
  EXPECT_NE(BuildPOSReceipt(r, 32).find(std::string("\x1d\x21\x11", 3) + "\n"), std::string::npos);
}

TEST(MemorySpoolerTest, TakesEveryByteAndRefusesBadArguments) {
  // The empty name in the list must not come back from EnumPrinters.
  MemorySpooler sp({"", "Receipt", "Office"}, "Receipt");
  auto list = sp.EnumPrinters();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<std::string>{"Receipt", "Office"}));
  EXPECT_EQ(sp.DefaultPrinter(), "Receipt");

  // With both arguments empty the printer name is reported, so it is checked before the data.
  EXPECT_EQ(sp.RawPrint("", "").error().Text(), "RawPrint: printer name is empty");
  EXPECT_EQ(sp.RawPrint("Receipt", "").error().Text(), "RawPrint: data is empty");
  EXPECT_FALSE(sp.RawPrint("Nobody", "x").ok());
  EXPECT_TRUE(sp.Jobs().empty());

  // A chunk far smaller than the receipt: the pieces must still end up as one job with every byte
  // in order.
  sp.SetChunk(3);
  const std::string data = BuildPOSReceipt(Sample(), 48);
  ASSERT_TRUE(sp.RawPrint("Receipt", data).ok());
  ASSERT_EQ(sp.Jobs().size(), 1u);
  EXPECT_EQ(sp.Jobs()[0].data, data);
  EXPECT_EQ(sp.Jobs()[0].doc_name, "Morvel POS Receipt");
}

}  // namespace
}  // namespace norla::service::printer
