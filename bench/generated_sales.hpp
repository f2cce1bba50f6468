// A year of trade on top of a generated shop: sales with their lines and payments, voids,
// returns on later days, prescriptions, credit customers with repayments, expenses and
// supplier bills and payments, written in bulk as the selling and money-out code writes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generated_shop.hpp"

namespace vantolo::bench {

struct SalesShape {
  int64_t days = 365;
  size_t sales_per_day = 1'000;
  size_t customers = 200;
};

struct SalesWritten {
  size_t sales = 0;
  size_t lines = 0;
  size_t payments = 0;
  size_t returns = 0;
  size_t voids = 0;
  size_t prescriptions = 0;
};

// Business dates run from 2026-01-01 for `days` days. Stock movements of the sales are left out:
// the report reads stock through the item list, whose movements the shop already has.
SalesWritten add_generated_sales(GeneratedShop& shop, const SalesShape& shape);

}  // namespace vantolo::bench
