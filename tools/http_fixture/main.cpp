// http_fixture: the tests' scripted HTTP server as a program, for tests that run it inside a network
// namespace. Every request gets the same scripted reply.
//
//   http_fixture [--listen ADDRESS] [--tls CERT KEY] [SCRIPT WORD ...]
//
// ADDRESS is 127.0.0.1 (the default) or another local address; the port is chosen by the system and
// printed as "listening PORT" on standard output once the server listens. The script words are those
// of test_support::http::parse_reply (status N, header NAME VALUE, piece TEXT, piece-bytes N,
// pause-ms N, head-delay-ms N, no-length, never-answer, close-before-head). Each request is printed as
// "request METHOD TARGET". SIGTERM or SIGINT ends it with status 0; a bad command line with status 2.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "support/http/scripted_server.h"

int main(int argc, char** argv) {
  test_support::http::ServerOptions options;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      options.address = argv[++i];
    } else if (a == "--tls" && i + 2 < argc) {
      options.tls = test_support::process::Leaf{argv[i + 1], argv[i + 2]};
      i += 2;
    } else {
      words.push_back(a);
    }
  }
  auto reply = test_support::http::parse_reply(words);
  if (!reply) {
    std::cerr << "http_fixture: " << reply.error().message() << "\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts, so it inherits the mask
  auto server = test_support::http::ScriptedServer::start(options, [r = *reply](const test_support::http::Recorded& req) {
    std::printf("request %s %s\n", req.method.c_str(), req.target.c_str());
    std::fflush(stdout);
    return r;
  });
  if (!server) {
    std::cerr << "http_fixture: " << server.error().message() << "\n";
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
