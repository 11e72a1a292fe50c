// The chrono calendar (std::chrono::year_month_day, sys_days): certificate
// validity dates.
#include <chrono>

int main() {
  using namespace std::chrono;
  const sys_days day = year{2031} / 3 / 9;
  const year_month_day ymd{floor<days>(sys_days{day} + hours{23})};
  return ymd == year{2031} / March / 9 ? 0 : 1;
}
