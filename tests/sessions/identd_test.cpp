// The ident responder's answers: how a query is read, which ports are
// asked about, and whose connections count as ours.
#include "sessions/identd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// What the responder asked the ownership test last.
struct Asked {
  uint32_t local_ip, peer_ip;
  uint16_t local_port, peer_port;
  int calls;
};
Asked g_asked;
int g_owns_result;

int fake_owns(uint32_t local_ip, uint16_t local_port, uint32_t peer_ip, uint16_t peer_port) {
  g_asked = {local_ip, peer_ip, local_port, peer_port, g_asked.calls + 1};
  return g_owns_result;
}

TEST(IdentdAnswer, QueriesAndTheirAnswers) {
  struct Case {
    const char* line;
    int owns;
    const char* answer;
  };
  const Case cases[] = {
      {"6191, 23", 1, "6191, 23 : USERID : UNIX : fido\r\n"},
      {"6191,23", 1, "6191, 23 : USERID : UNIX : fido\r\n"},
      {" 6191 , 23 ", 1, "6191, 23 : USERID : UNIX : fido\r\n"},
      {"6191", 1, "6191, 23 : USERID : UNIX : fido\r\n"},
      {"6191, 23", 0, "6191, 23 : ERROR : NO-USER\r\n"},
      {"6191, 23", -1, "6191, 23 : ERROR : UNKNOWN-ERROR\r\n"},
      {"1, 65535", 1, "1, 65535 : USERID : UNIX : fido\r\n"},
      {"0, 23", 1, "0, 23 : ERROR : INVALID-PORT\r\n"},
      {"6191, 0", 1, "6191, 0 : ERROR : INVALID-PORT\r\n"},
      {"65536, 23", 1, "65536, 23 : ERROR : INVALID-PORT\r\n"},
      {"99999999999999999999, 23", 1, "100000, 23 : ERROR : INVALID-PORT\r\n"},
      {"6191, -1", 1, "6191, 0 : ERROR : INVALID-PORT\r\n"},
      {"6191 , 80x", 1, "6191, 80 : ERROR : INVALID-PORT\r\n"},
      {"6191;23", 1, "6191, 0 : ERROR : INVALID-PORT\r\n"},
      {"", 1, "0, 0 : ERROR : INVALID-PORT\r\n"},
      {"USER root", 1, "0, 0 : ERROR : INVALID-PORT\r\n"},
  };
  sockaddr_in local = addr("127.0.0.2", 113), peer = addr("127.0.0.3", 40000);
  for (const Case& c : cases) {
    g_owns_result = c.owns;
    g_asked = {};
    EXPECT_EQ(identd_answer(c.line, local, peer, "fido", fake_owns), c.answer) << c.line;
  }
}

// The first number is our port, the second the asking host's; the
// connection is looked for between the two addresses of the query's own
// connection. A port out of range never gets as far as the lookup.
TEST(IdentdAnswer, TheLookupNamesOurEndFirst) {
  sockaddr_in local = addr("127.0.0.2", 113), peer = addr("127.0.0.3", 40000);
  g_owns_result = 1;
  g_asked = {};
  identd_answer("6191, 25", local, peer, "fido", fake_owns);
  EXPECT_EQ(g_asked.calls, 1);
  EXPECT_EQ(g_asked.local_ip, local.sin_addr.s_addr);
  EXPECT_EQ(g_asked.local_port, 6191);
  EXPECT_EQ(g_asked.peer_ip, peer.sin_addr.s_addr);
  EXPECT_EQ(g_asked.peer_port, 25);
  identd_answer("0, 25", local, peer, "fido", fake_owns);
  EXPECT_EQ(g_asked.calls, 1);
}

// A listener on 127.0.0.1 and one connection to it: its client and server
// ports in *a and *b.
bool connect_pair(int* listener, int* client, int* server, uint16_t* a, uint16_t* b) {
  *listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = addr("127.0.0.1", 0);
  socklen_t len = sizeof any;
  if (::bind(*listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(*listener, 1) != 0 ||
      getsockname(*listener, reinterpret_cast<sockaddr*>(&any), &len) != 0)
    return false;
  *client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(*client, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
  *server = ::accept(*listener, nullptr, nullptr);
  sockaddr_in c{};
  len = sizeof c;
  getsockname(*client, reinterpret_cast<sockaddr*>(&c), &len);
  *a = ntohs(c.sin_port);
  *b = ntohs(any.sin_port);
  return *server >= 0;
}

TEST(IdentdOwns, OnlyConnectionsOfThisProcess) {
  uint32_t lo = htonl(INADDR_LOOPBACK);
  int listener, client, server;
  uint16_t cport, sport;
  ASSERT_TRUE(connect_pair(&listener, &client, &server, &cport, &sport));
  // Both ends are ours.
  EXPECT_EQ(identd_owns_connection(lo, cport, lo, sport), 1);
  EXPECT_EQ(identd_owns_connection(lo, sport, lo, cport), 1);
  // Another address, another port: no such connection.
  EXPECT_EQ(identd_owns_connection(htonl(0x7f000002), cport, lo, sport), 0);
  EXPECT_EQ(identd_owns_connection(lo, cport, lo, uint16_t(sport + 1)), 0);
  ::close(client);
  ::close(server);
  ::close(listener);

  // A connection of another process between the same addresses.
  int ports[2];
  ASSERT_EQ(pipe(ports), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint16_t p[2] = {0, 0};
    int l, c, s;
    if (connect_pair(&l, &c, &s, &p[0], &p[1])) (void)!::write(ports[1], p, sizeof p);
    pause();
    _exit(0);
  }
  uint16_t p[2] = {0, 0};
  ASSERT_EQ(::read(ports[0], p, sizeof p), ssize_t(sizeof p));
  EXPECT_EQ(identd_owns_connection(lo, p[0], lo, p[1]), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ::close(ports[0]);
  ::close(ports[1]);
}

}  // namespace
