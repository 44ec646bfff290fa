#pragma once
// A tiny HTTP/1.1 file server on loopback for download tests, with full
// control over ranges and headers (one connection at a time, then close).

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet::test_support {

struct ServedFile {
  std::string content;
  enum class Mode {
    Normal,       // honours Range with 206 and Content-Range
    IgnoreRange,  // always 200 with the whole file
    WrongSize,    // advertises one byte more than it has
    UnknownTotal, // 206 with "bytes a-b/*" and a misleading Content-Length
    Fail,         // 500
  } mode = Mode::Normal;
};

struct FileRequest {
  std::string path;
  std::map<std::string, std::string> headers; // names lower-cased
};

class FileServer {
public:
  FileServer();
  ~FileServer();
  std::string base_url() const; // http://127.0.0.1:PORT
  void serve(const std::string& path, ServedFile file);
  std::vector<FileRequest> requests() const;

private:
  void loop();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_; // guards files_ and requests_
  std::map<std::string, ServedFile> files_;
  std::vector<FileRequest> requests_;
};

} // namespace quillet::test_support
