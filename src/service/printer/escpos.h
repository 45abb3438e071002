#pragma once

// ESC/POS receipts: a small writer of printer commands and column-aligned lines for a line of a fixed
// number of columns, and the layout of a sale receipt. Text is written as UTF-8 exactly as given; a
// character above U+007F takes two columns on the printer, anything else one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace norla::service::printer {

// Columns of a line: 48 on 80 mm paper, 32 on 58 mm paper.
inline constexpr int kWidth80mm = 48;
inline constexpr int kWidth58mm = 32;
inline int LineWidthForPaper(int paper_width_mm) { return paper_width_mm == 80 ? kWidth80mm : kWidth58mm; }

// Columns the text takes: 2 per code point above 127, 1 otherwise; an undecodable byte counts as one
// replacement character (2 columns).
int DisplayWidth(std::string_view s);
// The longest leading part of s whose display width is at most n (never cutting a character).
std::string TruncateToWidth(std::string_view s, int n);
// s filled with spaces after (PadRight) or before (PadLeft) it to n columns; a wider s is cut to at most
// n columns with nothing added.
std::string PadRight(std::string_view s, int n);
std::string PadLeft(std::string_view s, int n);

class Builder {
 public:
  // The buffer starts with the initialise command (ESC @).
  explicit Builder(int width);

  Builder& Text(std::string_view s);
  Builder& Line();
  Builder& DoubleLine();
  // left ... right on one line, at least one space between them; an over-long row is written whole.
  Builder& Row(std::string_view left, std::string_view right);
  // Three columns: (width - 16, at least 8) left-aligned, 6 and 10 right-aligned.
  Builder& ThreeCol(std::string_view a, std::string_view b, std::string_view c);
  Builder& AlignLeft();
  Builder& AlignCenter();
  Builder& Bold(bool on);
  Builder& DoubleSize();
  Builder& NormalSize();
  Builder& Feed(uint8_t n);
  Builder& Cut();

  const std::string& Bytes() const { return buf_; }
  int width() const { return width_; }

 private:
  std::string buf_;
  int width_;
};

struct ReceiptItem {
  std::string name;
  double qty = 0;
  double price = 0;  // carried, not printed
  double total = 0;  // the line amount
};

struct ReceiptData {
  std::string shop_name, address, phone;
  std::string txn_no, cashier_name;
  core::TimePoint time{};  // printed in the process's local zone
  std::vector<ReceiptItem> items;
  double subtotal = 0, discount = 0, total = 0;
  std::string payment_method;
  double paid_amount = 0, change = 0;
  // A refund prints what it gives back: `total` in all, `stored_back` of it onto the member's stored
  // value and `paid_amount` paid out; `discount` is the part of the line amounts not given back.
  bool refund = false;
  double stored_back = 0;
  std::string member_name, card_no;
  int64_t points = 0;
  std::string footer;
};

// A quantity as the receipt prints it: "x2" for whole numbers, "x0.35" for a weighed 0.35 (at most
// three decimals, trailing zeros dropped).
std::string FormatQty(double qty);

// The bytes of the whole print job, from the initialise command to the cut.
std::string BuildPOSReceipt(const ReceiptData& r, int width);

}  // namespace norla::service::printer
