/*
 * Turns receipt data into the bytes a printer takes. Text is measured in columns by walking its
 * UTF-8 units, the padding functions rely on that measure, and Builder appends commands and padded
 * lines to one buffer in call order. Alignment, bold and size are modes the printer keeps until
 * another command changes them, so the order of calls decides how each line looks.
 */
#include "service/printer/escpos.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace norla::service::printer {

namespace {

// Length in bytes of the well-formed UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  // C0 and C1 could only begin overlong two-byte forms, so starting at C2 rules those out and the
  // later check needs only three and four bytes. For 商, bytes E5 95 86, cp goes 5, 0x155, 0x5546.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, or a sequence cut off at the end of s would
  // be read past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Walks s one character (or one undecodable byte) at a time: fn(byte length, columns).
template <class Fn>
void ForEachUnit(std::string_view s, Fn&& fn) {
  // fn gets position, byte length and columns, and returns false to stop. For the letter a, a
  // stray FF byte and 商 the calls are (0,1,1), (1,1,2) and (2,3,2).
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SequenceLength(s, i);
    int cols = 2;
    if (n == 1) {
      cols = 1;
    } else if (n == 0) {
      n = 1;  // a lone byte stands for one replacement character
    }
    if (!fn(i, n, cols)) return;
    i += n;
  }
}

std::string Money(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

int DisplayWidth(std::string_view s) {
  int w = 0;
  ForEachUnit(s, [&](size_t, size_t, int cols) {
    w += cols;
    return true;
  });
  return w;
}

std::string TruncateToWidth(std::string_view s, int n) {
  int w = 0;
  size_t end = 0;
  ForEachUnit(s, [&](size_t pos, size_t len, int cols) {
    // Stops at the first character that does not fit, even if a narrower one follows: 商品 cut to 3
    // columns gives 商, 2 columns wide.
    if (w + cols > n) return false;
    w += cols;
    end = pos + len;
    return true;
  });
  return std::string(s.substr(0, end));
}

std::string PadRight(std::string_view s, int n) {
  int w = DisplayWidth(s);
  // Also catches a negative n, which gives an empty string, so the count of spaces below is never
  // negative.
  if (w > n) return TruncateToWidth(s, n);
  std::string out(s);
  out.append(static_cast<size_t>(n - w), ' ');
  return out;
}

std::string PadLeft(std::string_view s, int n) {
  int w = DisplayWidth(s);
  if (w > n) return TruncateToWidth(s, n);
  std::string out(static_cast<size_t>(n - w), ' ');
  out.append(s);
  return out;
}

Builder::Builder(int width) : buf_("\x1b\x40"), width_(width) {}

Builder& Builder::Text(std::string_view s) {
  buf_.append(s).push_back('\n');
  return *this;
}

Builder& Builder::Line() {
  buf_.append(static_cast<size_t>(std::max(width_, 0)), '-').push_back('\n');
  return *this;
}

Builder& Builder::DoubleLine() {
  buf_.append(static_cast<size_t>(std::max(width_, 0)), '=').push_back('\n');
  return *this;
}

Builder& Builder::Row(std::string_view left, std::string_view right) {
  // On 32 columns, 小计: takes 5 and 12.50 takes 5, so 22 spaces push the amount to the right edge.
  int spaces = std::max(width_ - DisplayWidth(left) - DisplayWidth(right), 1);
  buf_.append(left).append(static_cast<size_t>(spaces), ' ').append(right).push_back('\n');
  return *this;
}

Builder& Builder::ThreeCol(std::string_view a, std::string_view b, std::string_view c) {
  // The widths add up to the line: 32+6+10 on 48 columns, 16+6+10 on 32. A cell that is too wide
  // is cut, not wrapped.
  buf_.append(PadRight(a, std::max(width_ - 16, 8)))
      .append(PadLeft(b, 6))
      .append(PadLeft(c, 10))
      .push_back('\n');
  return *this;
}

Builder& Builder::AlignLeft() {
  // The length is given because the command ends in a zero byte, which would otherwise end the
  // literal early.
  buf_.append("\x1b\x61\x00", 3);
  return *this;
}
Builder& Builder::AlignCenter() {
  buf_.append("\x1b\x61\x01", 3);
  return *this;
}
Builder& Builder::Bold(bool on) {
  buf_.append(on ? std::string_view("\x1b\x45\x01", 3) : std::string_view("\x1b\x45\x00", 3));
  return *this;
}
Builder& Builder::DoubleSize() {
  buf_.append("\x1d\x21\x11", 3);
  return *this;
}
Builder& Builder::NormalSize() {
  buf_.append("\x1d\x21\x00", 3);
  return *this;
}
Builder& Builder::Feed(uint8_t n) {
  buf_.append("\x1b\x64", 2).push_back(static_cast<char>(n));
  return *this;
}
Builder& Builder::Cut() {
  buf_.append("\x1d\x56\x01", 3);
  return *this;
}

std::string FormatQty(double qty) {
  char buf[64];
  if (std::isfinite(qty) && qty == std::trunc(qty)) {
    std::snprintf(buf, sizeof buf, "x%.0f", qty);
    return buf;
  }
  // 0.35 becomes 0.350 and then x0.35; 1.9999 rounds to 2.000 and ends as x2.
  std::snprintf(buf, sizeof buf, "%.3f", qty);
  std::string s(buf);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // -0.0001 prints as -0.000 and is trimmed to -0.
  if (s == "-0") s = "0";
  return "x" + s;
}

std::string BuildPOSReceipt(const ReceiptData& r, int width) {
  Builder b(width);
  b.AlignCenter().Bold(true).DoubleSize();
  b.Text(r.shop_name);
  b.NormalSize().Bold(false);
  if (!r.address.empty()) b.Text(r.address);
  if (!r.phone.empty()) b.Text("Tel: " + r.phone);
  b.DoubleLine();
  b.AlignLeft();
  b.Row("单号:", r.txn_no);
  b.Row("收银:", r.cashier_name);
  b.Row("时间:", core::FormatLocal(r.time));
  if (!r.member_name.empty()) b.Row("会员:", r.member_name + " (" + r.card_no + ")");
  b.Line();
  b.Bold(true).ThreeCol("商品", "数量", "金额").Bold(false);
  b.Line();
  const int name_cols = width - 16;
  for (const auto& item : r.items) {
    std::string name = item.name;
    // The dots fill the 2 columns left by width - 18: at 32 columns a long name is cut to at most
    // 14, and the dots bring it to the 16 that ThreeCol allows.
    if (DisplayWidth(name) > name_cols) name = TruncateToWidth(name, width - 18) + "..";
    b.ThreeCol(name, FormatQty(item.qty), Money(item.total));
  }
  b.Line();
  b.Row("小计:", Money(r.subtotal));
  // In both branches the optional amounts print only above 0, while the total and the paid amount
  // print even at 0.
  if (r.refund) {
    if (r.discount > 0) b.Row("不退部分:", "-" + Money(r.discount));
    b.Bold(true).Row("退款合计:", "¥" + Money(r.total)).Bold(false);
    b.Line();
    if (r.stored_back > 0) b.Row("退回储值:", Money(r.stored_back));
    b.Row("退款支付:", Money(r.paid_amount));
  } else {
    if (r.discount > 0) b.Row("优惠:", "-" + Money(r.discount));
    b.Bold(true).Row("合计:", "¥" + Money(r.total)).Bold(false);
    b.Line();
    b.Row("支付方式:", r.payment_method);
    b.Row("实收:", Money(r.paid_amount));
    if (r.change > 0) b.Row("找零:", Money(r.change));
  }
  if (r.points > 0) b.Row("本次积分:", "+" + std::to_string(r.points));
  b.DoubleLine();
  b.AlignCenter();
  b.Text(r.footer.empty() ? std::string("谢谢惠顾，欢迎再次光临！") : r.footer);
  // The feed moves the last lines past the cutter; without it the cut could fall within the text.
  b.Feed(4).Cut();
  return b.Bytes();
}

}  // namespace norla::service::printer
