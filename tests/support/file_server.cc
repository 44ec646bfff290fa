/*
 * Serves strings held in memory over HTTP on loopback, with one background thread that accepts,
 * answers and closes one connection at a time. The constructor listens before that thread starts,
 * so clients can connect as soon as it returns. handle() records a request once its header block
 * is whole, copies the matching file and replies as the file's mode asks. serve() and requests()
 * may be called while the server runs, since they share a lock with handle().
 */
#include "support/file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quillet::test_support {

FileServer::FileServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("file server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

FileServer::~FileServer() {
  // The flag comes before the join, or loop() would never return; the socket is closed only when
  // the thread can no longer poll it.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string FileServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FileServer::serve(const std::string& path, ServedFile file) {
  std::lock_guard lock(lock_);
  files_[path] = std::move(file);
}

std::vector<FileRequest> FileServer::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

void FileServer::loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long an idle thread takes to notice stop_.
    if (::poll(&p, 1, 50) != 1) {
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      handle(fd);
      ::close(fd);
    }
  }
}

namespace {

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that hung
    // up from killing the test with SIGPIPE.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

} // namespace

void FileServer::handle(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
  FileRequest r;
  std::size_t line_end = request.find("\r\n");
  std::string first = request.substr(0, line_end);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  // For "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from position
  // 4: "/a.bin".
  r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (true) {
    std::size_t end = request.find("\r\n", pos);
    if (end == std::string::npos || end == pos) {
      break;
    }
    std::string line = request.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Lower-casing lets the "range" lookup below work however the client spelled the name.
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    pos = end + 2;
  }
  ServedFile file;
  bool found = false;
  {
    // The file is copied out so that sending happens without the lock, and a slow client can't
    // hold up serve() or requests().
    std::lock_guard lock(lock_);
    requests_.push_back(r);
    if (auto it = files_.find(r.path); it != files_.end()) {
      file = it->second;
      found = true;
    }
  }
  if (!found || file.mode == ServedFile::Mode::Fail) {
    std::string body = found ? "server error" : "not found";
    send_all(fd, std::string("HTTP/1.1 ") +
                     (found ? "500 Internal Server Error" : "404 Not Found") +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
    return;
  }
  const std::size_t total = file.content.size();
  std::size_t start = 0;
  if (auto it = r.headers.find("range");
      it != r.headers.end() && it->second.rfind("bytes=", 0) == 0) {
    // stoul stops at the hyphen, so "bytes=4-7" gives 4 and the reply still runs to the end of the
    // file.
    start = std::stoul(it->second.substr(6));
  }
  std::string head;
  std::string body;
  if (start > 0 && file.mode == ServedFile::Mode::Normal && start >= total) {
    // As real servers do: nothing lies at or beyond the end of the file.
    send_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                     std::to_string(total) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (start > 0 && file.mode != ServedFile::Mode::IgnoreRange && start <= total) {
    body = file.content.substr(start);
    // The last position is inclusive: a 10-byte file asked for from 4 sends 6 bytes as "bytes
    // 4-9/10".
    std::string range = "bytes " + std::to_string(start) + "-" + std::to_string(total - 1) + "/" +
                        (file.mode == ServedFile::Mode::UnknownTotal ? "*" : std::to_string(total));
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: " + range + "\r\n";
  } else {
    body = file.content;
    head = "HTTP/1.1 200 OK\r\n";
  }
  std::size_t advertised = body.size() + (file.mode == ServedFile::Mode::WrongSize ? 1 : 0);
  if (file.mode == ServedFile::Mode::UnknownTotal) {
    advertised = body.size(); // Content-Length of the piece, never the whole
  }
  head += "Content-Length: " + std::to_string(advertised) + "\r\nConnection: close\r\n\r\n";
  if (file.mode == ServedFile::Mode::WrongSize) {
    // Advertise a whole-file size that differs from the pin and send nothing more.
    send_all(fd, head);
    return;
  }
  send_all(fd, head + body);
}

} // namespace quillet::test_support
