// The rules in the kernel of the sandbox's own network namespace: they load for every family
// of server and resolver, replace themselves whole, leave other tables alone, and refuse what
// they should, at once; the blocked policy, set by the daemon or loaded from the boot file by
// nft, lets through only the link, the service and the daemon's own lookup.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "apoio/apoio.hpp"
#include "bloqueio/bloqueio.hpp"

namespace {

std::string rodar(const std::string& programa, const std::vector<std::string>& args, std::string_view entrada = "") {
  auto r = comum::ExecutorReal(entrada, programa, args);
  EXPECT_TRUE(r.Ok()) << programa << ": " << (r.erro ? r.erro->Texto() : "") << "\n" << r.saida;
  return r.saida;
}

// The errno of an attempt to reach `ip`:`porta`; 0 when the packet left. A connection gets a
// moment for its refusal to come back: nothing answers on this network, so a connection that
// is still pending then is one whose first packet went out.
int tentar(int tipo, const char* ip, int porta) {
  const int fd = ::socket(AF_INET, tipo | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(porta));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  int erro = 0;
  if (tipo == SOCK_STREAM) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      erro = errno;
      if (erro == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        erro = 0;
        if (::poll(&p, 1, 300) > 0) {
          socklen_t n = sizeof erro;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &n);
        }
      }
    }
  } else if (::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    erro = errno;
  }
  ::close(fd);
  return erro;
}

class Real : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(apoio::naCaixa()) << "este teste muda o firewall: rode-o com tests/caixa/caixa";
    // A home network with a default route; the router need not exist for packets to leave.
    rodar("ip", {"link", "set", "lo", "up"});
    rodar("ip", {"link", "add", "casa0", "type", "veth", "peer", "name", "roteador0"});
    rodar("ip", {"address", "add", "192.168.77.2/24", "dev", "casa0"});
    rodar("ip", {"link", "set", "casa0", "up"});
    rodar("ip", {"link", "set", "roteador0", "up"});
    rodar("ip", {"route", "add", "default", "via", "192.168.77.1"});
    // The administrator's own table, which must outlive ours.
    rodar("nft", {"-f", "-"}, "table inet filtro {\n\tchain c {\n\t\tcounter\n\t}\n}\n");
  }
  void TearDown() override {
    (void)comum::ExecutorReal("", "ip", {"link", "del", "casa0"});
    (void)comum::ExecutorReal("", "ip", {"link", "del", "wg-tg"});
    (void)comum::ExecutorReal("", "nft", {"delete", "table", "inet", "filtro"});
    (void)bloqueio::Remover(bloqueio::NftReal);
  }
  bool ativo() {
    auto r = bloqueio::Ativo(bloqueio::NftReal);
    EXPECT_TRUE(r.has_value()) << r.error().Texto();
    return r && *r;
  }
};

TEST_F(Real, CarregaParaCadaFamiliaESeSubstituiInteira) {
  EXPECT_FALSE(ativo());
  for (const auto& [ip, resolvedor] : {std::pair{"203.0.113.7", "10.8.0.1"}, std::pair{"2001:db8::7", "10.8.0.1"},
                                       std::pair{"203.0.113.7", "fd00:8::1"}, std::pair{"2001:db8::7", "fd00:8::1"}}) {
    SCOPED_TRACE(std::string(ip) + " / " + resolvedor);
    auto regras = bloqueio::Preparar(apoio::endereco(ip), 51820, apoio::endereco(resolvedor), "wg-tg");
    ASSERT_TRUE(regras.has_value());
    auto r = bloqueio::Aplicar(bloqueio::NftReal, *regras);
    ASSERT_TRUE(r.has_value()) << r.error().Texto();
    EXPECT_TRUE(ativo());
    // Replaced, not added to: the server's rules are this connection's, once each (its refusal
    // into the tunnel in the outgoing and the forwarding chains).
    const std::string lista = rodar("nft", {"list", "table", "inet", "tangerina"});
    const auto vezes = [&](const std::string& regra) {
      int n = 0;
      for (auto p = lista.find(regra); p != std::string::npos; p = lista.find(regra, p + 1)) ++n;
      return n;
    };
    EXPECT_EQ(vezes(std::string(" daddr ") + ip + " udp dport 51820 accept"), 1) << lista;
    EXPECT_EQ(vezes(std::string("oifname \"wg-tg\" ") + (std::string(ip).find(':') != std::string::npos ? "ip6" : "ip") +
                    " daddr " + ip + " udp dport 51820 goto recusar"),
              2)
        << lista;
    EXPECT_EQ(vezes("udp dport 51820"), 3) << lista;
    // The server the table was made for reads back from the kernel.
    auto servidor = bloqueio::ServidorNaTabela(bloqueio::NftReal);
    ASSERT_TRUE(servidor.has_value()) << servidor.error().Texto();
    ASSERT_TRUE(servidor->has_value()) << lista;
    EXPECT_EQ((*servidor)->endereco.texto, ip);
    EXPECT_EQ((*servidor)->porta, 51820);
  }
  ASSERT_TRUE(bloqueio::Remover(bloqueio::NftReal).has_value());
  EXPECT_FALSE(ativo());
  auto semTabela = bloqueio::ServidorNaTabela(bloqueio::NftReal);
  ASSERT_TRUE(semTabela.has_value());
  EXPECT_FALSE(semTabela->has_value());
  // Removing what is not there is no failure; the administrator's table is still there.
  EXPECT_TRUE(bloqueio::Remover(bloqueio::NftReal).has_value());
  EXPECT_NE(rodar("nft", {"list", "tables"}).find("table inet filtro"), std::string::npos);
}

TEST_F(Real, RecusaNaHoraOQueNaoPassaEDeixaOResto) {
  // Without our table everything leaves.
  EXPECT_EQ(tentar(SOCK_STREAM, "198.51.100.1", 443), 0);
  EXPECT_EQ(tentar(SOCK_DGRAM, "198.51.100.1", 53), 0);

  auto regras = bloqueio::Preparar(apoio::endereco("198.51.100.7"), 51820, apoio::endereco("10.8.0.1"), "wg-tg");
  ASSERT_TRUE(regras.has_value());
  ASSERT_TRUE(bloqueio::Aplicar(bloqueio::NftReal, *regras).has_value());

  // Refused at once, not left to time out.
  EXPECT_NE(tentar(SOCK_STREAM, "198.51.100.1", 443), 0);
  EXPECT_NE(tentar(SOCK_DGRAM, "198.51.100.1", 443), 0);
  // DNS to anyone but the tunnel's resolver through the tunnel, local network included, by
  // every transport: plain, over TLS, over QUIC.
  EXPECT_NE(tentar(SOCK_DGRAM, "192.168.77.1", 53), 0);
  EXPECT_NE(tentar(SOCK_STREAM, "192.168.1.1", 53), 0);
  EXPECT_NE(tentar(SOCK_DGRAM, "10.8.0.1", 53), 0);
  EXPECT_NE(tentar(SOCK_STREAM, "192.168.77.1", 853), 0);
  EXPECT_NE(tentar(SOCK_DGRAM, "192.168.77.1", 853), 0);
  EXPECT_NE(tentar(SOCK_STREAM, "10.8.0.1", 853), 0);
  // The tunnel's own packets, the local network and loopback still go.
  EXPECT_EQ(tentar(SOCK_DGRAM, "198.51.100.7", 51820), 0);
  EXPECT_NE(tentar(SOCK_DGRAM, "198.51.100.7", 51821), 0);
  EXPECT_EQ(tentar(SOCK_DGRAM, "192.168.77.1", 631), 0);
  EXPECT_EQ(tentar(SOCK_DGRAM, "127.0.0.1", 53), 0);

  // Now with the tunnel's interface (a stand-in with nothing answering behind it) carrying the
  // tunnel's network, and, as when the escape route is missing, the server's address too.
  rodar("ip", {"link", "add", "wg-tg", "type", "veth", "peer", "name", "tunel0"});
  rodar("ip", {"link", "set", "wg-tg", "up"});
  rodar("ip", {"link", "set", "tunel0", "up"});
  rodar("ip", {"route", "add", "10.8.0.0/24", "dev", "wg-tg"});
  rodar("ip", {"route", "add", "198.51.100.7/32", "dev", "wg-tg"});
  // The tunnel's own packets never go into the tunnel; the rest of the server's traffic may.
  EXPECT_NE(tentar(SOCK_DGRAM, "198.51.100.7", 51820), 0);
  EXPECT_EQ(tentar(SOCK_DGRAM, "198.51.100.7", 443), 0);
  // The resolver, a private address here, answers through the tunnel by every transport.
  EXPECT_EQ(tentar(SOCK_DGRAM, "10.8.0.1", 53), 0);
  EXPECT_EQ(tentar(SOCK_STREAM, "10.8.0.1", 53), 0);
  EXPECT_EQ(tentar(SOCK_STREAM, "10.8.0.1", 853), 0);
  EXPECT_EQ(tentar(SOCK_DGRAM, "10.8.0.1", 853), 0);
  // Other DNS into the tunnel stays refused.
  EXPECT_NE(tentar(SOCK_DGRAM, "10.8.0.2", 53), 0);

  ASSERT_TRUE(bloqueio::Remover(bloqueio::NftReal).has_value());
  EXPECT_EQ(tentar(SOCK_STREAM, "198.51.100.1", 443), 0);
}

TEST_F(Real, RecusaDoKernelNomeiaARegra) {
  // The second command names a chain the kernel does not have. Twice: one process keeps one
  // context, and what a batch said must not show up in the next one's answer.
  for (int vez = 0; vez < 2; ++vez) {
    auto r = bloqueio::NftReal("add table inet tangerina\ndelete chain inet tangerina naoexiste\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Texto(),
              "o kernel recusou a regra \"delete chain inet tangerina naoexiste\": No such file or directory");
    // All or nothing: the table of the first line was not created either.
    EXPECT_FALSE(ativo());
  }
}

// How many sockets this process holds (the library's netlink socket among them).
int soquetesAbertos() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code erro;
    n += std::filesystem::read_symlink(e.path(), erro).string().starts_with("socket:");
  }
  return n;
}

TEST_F(Real, ContextoDoNftablesSoExisteEnquantoHaTabela) {
  // A look that finds no table keeps nothing open, as an idle daemon should not.
  EXPECT_FALSE(ativo());
  const int semContexto = soquetesAbertos();
  auto regras = bloqueio::Preparar(apoio::endereco("203.0.113.7"), 51820, apoio::endereco("10.8.0.1"), "wg-tg");
  ASSERT_TRUE(regras.has_value());
  ASSERT_TRUE(bloqueio::Aplicar(bloqueio::NftReal, *regras).has_value());
  // While connected the batches share one context.
  const int conectado = soquetesAbertos();
  EXPECT_GT(conectado, semContexto);
  EXPECT_TRUE(ativo());
  EXPECT_EQ(soquetesAbertos(), conectado);
  ASSERT_TRUE(bloqueio::Remover(bloqueio::NftReal).has_value());
  EXPECT_EQ(soquetesAbertos(), semContexto);
  // And a later connection opens it again.
  ASSERT_TRUE(bloqueio::Aplicar(bloqueio::NftReal, *regras).has_value());
  EXPECT_TRUE(ativo());
  EXPECT_EQ(soquetesAbertos(), conectado);
  ASSERT_TRUE(bloqueio::Remover(bloqueio::NftReal).has_value());
  EXPECT_EQ(soquetesAbertos(), semContexto);
}

// A datagram to `ip`:`porta` from a socket carrying `marca` (0: none); the errno, or 0 when it
// left.
int enviarComMarca(const char* ip, int porta, std::uint32_t marca) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (marca != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &marca, sizeof marca) != 0) {
    const int erro = errno;
    ::close(fd);
    return erro;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(porta));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  const int erro = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? errno : 0;
  ::close(fd);
  return erro;
}

const bloqueio::Bloqueado bloqueado{{apoio::endereco("203.0.113.10"), apoio::endereco("2001:db8::10")},
                                    443,
                                    {apoio::endereco("192.168.77.1"), apoio::endereco("fe80::1")}};

TEST_F(Real, BloqueadoSoDeixaOEnlaceOServicoEAConsultaDoDaemon) {
  ASSERT_TRUE(bloqueio::Bloquear(bloqueio::NftReal, bloqueado).has_value());
  EXPECT_TRUE(ativo());
  // Far addresses, refused at once.
  EXPECT_NE(tentar(SOCK_STREAM, "198.51.100.1", 443), 0);
  EXPECT_NE(tentar(SOCK_DGRAM, "198.51.100.1", 51820), 0);
  // The service, on its port only.
  EXPECT_EQ(tentar(SOCK_STREAM, "203.0.113.10", 443), 0);
  EXPECT_NE(tentar(SOCK_STREAM, "203.0.113.10", 80), 0);
  EXPECT_NE(tentar(SOCK_DGRAM, "203.0.113.10", 443), 0);
  // Loopback and the local network.
  EXPECT_EQ(tentar(SOCK_DGRAM, "127.0.0.1", 53), 0);
  EXPECT_EQ(tentar(SOCK_DGRAM, "192.168.77.1", 631), 0);
  // DNS: only the daemon's marked lookup, and only to the resolver it was given.
  EXPECT_NE(enviarComMarca("192.168.77.1", 53, 0), 0);
  EXPECT_NE(tentar(SOCK_STREAM, "192.168.77.1", 53), 0);
  EXPECT_NE(enviarComMarca("192.168.77.1", 53, 1), 0);
  EXPECT_EQ(enviarComMarca("192.168.77.1", 53, bloqueio::MarcaDaConsulta), 0);
  EXPECT_NE(enviarComMarca("192.168.77.9", 53, bloqueio::MarcaDaConsulta), 0);
  EXPECT_NE(enviarComMarca("198.51.100.1", 53, bloqueio::MarcaDaConsulta), 0);
  // The blocked policy names no tunnel server: a start after a crash tells the two apart.
  auto servidor = bloqueio::ServidorNaTabela(bloqueio::NftReal);
  ASSERT_TRUE(servidor.has_value()) << servidor.error().Texto();
  EXPECT_FALSE(servidor->has_value());
}

TEST_F(Real, TunelEBloqueadoSeSubstituemNaMesmaTabela) {
  auto regras = bloqueio::Preparar(apoio::endereco("198.51.100.7"), 51820, apoio::endereco("10.8.0.1"), "wg-tg");
  ASSERT_TRUE(regras.has_value());
  for (int vez = 0; vez < 2; ++vez) {
    ASSERT_TRUE(bloqueio::Aplicar(bloqueio::NftReal, *regras).has_value());
    EXPECT_EQ(tentar(SOCK_DGRAM, "198.51.100.7", 51820), 0);
    EXPECT_NE(tentar(SOCK_STREAM, "203.0.113.10", 443), 0);
    ASSERT_TRUE(bloqueio::Bloquear(bloqueio::NftReal, bloqueado).has_value());
    EXPECT_NE(tentar(SOCK_DGRAM, "198.51.100.7", 51820), 0);
    EXPECT_EQ(tentar(SOCK_STREAM, "203.0.113.10", 443), 0);
  }
  // One table of ours, whichever policy it holds.
  const std::string tabelas = rodar("nft", {"list", "tables"});
  EXPECT_EQ(tabelas.find("table inet tangerina"), tabelas.rfind("table inet tangerina")) << tabelas;
  ASSERT_TRUE(bloqueio::Remover(bloqueio::NftReal).has_value());
  EXPECT_EQ(tentar(SOCK_STREAM, "198.51.100.1", 443), 0);
}

TEST_F(Real, ArquivoDoBootCarregadoPeloNftDaAsMesmasRegras) {
  ASSERT_TRUE(bloqueio::Bloquear(bloqueio::NftReal, bloqueado).has_value());
  const std::string peloDaemon = rodar("nft", {"list", "table", "inet", "tangerina"});
  ASSERT_TRUE(bloqueio::Remover(bloqueio::NftReal).has_value());

  char modelo[] = "/tmp/tangerina-boot.XXXXXX";
  const int fd = ::mkstemp(modelo);
  ASSERT_GE(fd, 0);
  const std::string arquivo = bloqueio::ArquivoDeBoot(bloqueado);
  ASSERT_EQ(::write(fd, arquivo.data(), arquivo.size()), static_cast<ssize_t>(arquivo.size()));
  ::close(fd);
  // Twice: at boot the table may already be there (a restart of the unit), and the file still
  // replaces it whole.
  rodar("nft", {"-f", modelo});
  rodar("nft", {"-f", modelo});
  ::unlink(modelo);
  EXPECT_EQ(rodar("nft", {"list", "table", "inet", "tangerina"}), peloDaemon);
  EXPECT_NE(tentar(SOCK_STREAM, "198.51.100.1", 443), 0);
  EXPECT_EQ(tentar(SOCK_STREAM, "203.0.113.10", 443), 0);
}

}  // namespace
