// The floor under `rook alarm`: a process that does only what adding one alarm to a file
// cannot avoid with nlohmann's JSON: read the file, parse it, append the alarm, write the
// indented text to a temporary, rename it over the file and sync it.
// Usage: bench_alarm_floor <alarm file>; exit 0 when the file was replaced.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = argv[1];
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::ordered_json list = nlohmann::ordered_json::parse(text);
  list.push_back({{"epoch", 4102444800}, {"message", "floor"}, {"purpose", "floor"}});
  const std::string out = list.dump(2);
  const std::string temp = path + ".tmp";
  {
    std::ofstream o(temp, std::ios::binary | std::ios::trunc);
    o << out;
    if (!o.flush()) return 1;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) return 1;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  ::fsync(fd);
  ::close(fd);
  return 0;
}
