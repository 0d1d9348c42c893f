#include "platform/linux/socket_table.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace oxel {
namespace {

using asio::ip::tcp;

template <typename T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

// "0100007F:1F90": the address's words, then the port.
std::optional<tcp::endpoint> table_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view words = text.substr(0, colon);
  const auto port = number<std::uint16_t>(text.substr(colon + 1), 16);
  if (!port || (words.size() != 8 && words.size() != 32)) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < words.size() / 8; ++i) {
    const auto word = number<std::uint32_t>(words.substr(8 * i, 8), 16);
    if (!word) return std::nullopt;
    std::memcpy(bytes.data() + 4 * i, &*word, 4);  // the kernel printed the word as it sits in memory
  }
  asio::ip::address address;
  if (words.size() == 8) {
    address = asio::ip::address_v4(asio::ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
  } else {
    address = asio::ip::address_v6(bytes);
  }
  return tcp::endpoint(plain(address), *port);
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// sl local remote st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
std::optional<SocketRow> table_row(std::string_view line) {
  const auto fields = fields_of(line);
  if (fields.size() < 10) return std::nullopt;
  const auto local = table_endpoint(fields[1]);
  const auto remote = table_endpoint(fields[2]);
  const std::size_t colon = fields[4].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto receive_queue = number<unsigned long>(fields[4].substr(colon + 1), 16);
  const auto uid = number<unsigned>(fields[7], 10);
  const auto inode = number<unsigned long>(fields[9], 10);
  if (!local || !remote || !receive_queue || !uid || !inode) return std::nullopt;
  return SocketRow{*local, *remote, *receive_queue, *uid, *inode};
}

}  // namespace

std::vector<SocketRow> parse_socket_table(std::string_view table) {
  std::vector<SocketRow> rows;
  std::size_t start = 0;
  while (start < table.size()) {
    const std::size_t end = std::min(table.find('\n', start), table.size());
    if (auto row = table_row(table.substr(start, end - start))) rows.push_back(*row);
    start = end + 1;
  }
  return rows;
}

std::optional<unsigned> socket_table_owner(std::string_view table, const tcp::endpoint& local,
                                           const tcp::endpoint& remote) {
  const tcp::endpoint want_local(plain(local.address()), local.port());
  const tcp::endpoint want_remote(plain(remote.address()), remote.port());
  std::optional<unsigned> owner;
  for (const SocketRow& row : parse_socket_table(table)) {
    if (row.inode == 0 || row.local != want_local || row.remote != want_remote) continue;
    if (owner && *owner != row.uid) return std::nullopt;
    owner = row.uid;
  }
  return owner;
}

}  // namespace oxel
