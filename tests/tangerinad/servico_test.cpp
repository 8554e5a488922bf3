// Pieces of the daemon tested in-process: the readiness notice, the group lookup, the
// situation record.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "daemon.hpp"
#include "escutar.hpp"
#include "servico.hpp"

using namespace tangerinad;

namespace {

// A datagram socket standing in for systemd's notification socket.
struct Notificacao {
  // Holds the bound descriptor from constructor to destructor; the daemon test also polls it
  // directly.
  int fd = -1;
  explicit Notificacao(const std::string& endereco) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un e{};
    e.sun_family = AF_UNIX;
    // copy adds no terminator and stops at the size of sun_path. The zeroed struct supplies the
    // bytes after a shorter name.
    endereco.copy(e.sun_path, sizeof e.sun_path);
    // A leading '@' is the written form of an abstract socket name, whose real first byte is NUL.
    // Such a name has no file behind it.
    if (e.sun_path[0] == '@') e.sun_path[0] = '\0';
    // The length covers just the name's own bytes. In an abstract name every counted byte is
    // significant, so passing sizeof e would bind a different, zero-padded name that the sender
    // would not reach.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&e),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + endereco.size())),
              0);
  }
  ~Notificacao() { ::close(fd); }
  // Never blocks: with nothing queued recv fails and the result is "", so a missing notice shows
  // up as a failed comparison instead of a hung test.
  std::string Receber() {
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }
};

}  // namespace

TEST(Systemd, AvisoDePronto) {
  // One name in the file system and one abstract, since the two are addressed differently.
  for (const std::string endereco : {"/run/notificacao-teste", "@tangerinad-teste-abstrato"}) {
    SCOPED_TRACE(endereco);
    ::unlink(endereco.c_str());
    // Bound before the notice goes out, because a datagram sent to an address nobody has bound is
    // refused, not kept for later.
    Notificacao systemd(endereco);
    ::setenv("NOTIFY_SOCKET", endereco.c_str(), 1);
    avisarSystemdPronto();
    EXPECT_EQ(systemd.Receber(), "READY=1");  // exactly 7 bytes, no line feed
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    ::unlink(endereco.c_str());
  }

  // Nobody listening: logged, and the variable is removed all the same.
  ::setenv("NOTIFY_SOCKET", "/run/ninguem-escuta", 1);
  testing::internal::CaptureStderr();
  avisarSystemdPronto();
  const std::string log = testing::internal::GetCapturedStderr();
  // Only the start of the message is fixed; what follows the colon is left open.
  EXPECT_NE(log.find("não consegui avisar o systemd: "), std::string::npos) << log;
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);

  // Unset or empty: nothing happens, an empty variable stays.
  ::setenv("NOTIFY_SOCKET", "", 1);
  testing::internal::CaptureStderr();
  avisarSystemdPronto();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // getenv tells an empty variable (non-null) from an unset one (null), so this proves that the
  // empty one was left alone.
  ASSERT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(Systemd, DaemonAvisaQuandoPedido) {
  teste::GarantirGrupo();
  ::unlink("/run/notificacao-daemon");
  // Must exist before the daemon starts, or its notice would find no receiver.
  Notificacao systemd("/run/notificacao-daemon");
  teste::Daemon d({.socket = "/run/notifica/s.sock", .ambiente = {{"NOTIFY_SOCKET", "/run/notificacao-daemon"}}});
  ASSERT_TRUE(d.EsperarSocket()) << d.Log();
  // The daemon's own socket can be ready before the notice arrives, and Receber does not wait, so
  // poll gives it up to 5 s.
  pollfd p{systemd.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(systemd.Receber(), "READY=1");
  // A failed notice logs "não consegui avisar o systemd", so finding no "avisar" means that none
  // was logged.
  EXPECT_EQ(d.Log().find("avisar"), std::string::npos) << d.Log();
}

TEST(Grupo, LidoDoArquivoDeGrupos) {
  const std::string arquivo = "/run/grupos-teste";
  // printf repeats its format for each argument, giving one line per entry. The comment and the
  // '+tangerina' entry come before the real one: a loose match on the name would return 9 instead
  // of 1234.
  teste::Shell(
      "printf '%s\\n' '# comentario' '+tangerina:x:9:' 'outro:x:10:a,b' 'tangerina:x:1234:ana' "
      "'ruim:x:12a:' 'vazio:x::' > " +
      arquivo);
  auto gid = gidDoGrupo("tangerina", arquivo);
  ASSERT_TRUE(gid) << gid.error().Texto();
  EXPECT_EQ(*gid, 1234u);
  EXPECT_EQ(gidDoGrupo("outro", arquivo).value(), 10u);
  EXPECT_EQ(gidDoGrupo("nenhum", arquivo).error().Texto(), "group: unknown group nenhum");
  // A prefix of an existing name is still unknown: the whole field has to match.
  EXPECT_EQ(gidDoGrupo("tangerin", arquivo).error().Texto(), "group: unknown group tangerin");
  // "12a" must not pass as 12, nor the empty number below as 0, which is root's group.
  EXPECT_FALSE(gidDoGrupo("ruim", arquivo));
  EXPECT_FALSE(gidDoGrupo("vazio", arquivo));
  EXPECT_FALSE(gidDoGrupo("tangerina", "/run/nao-existe"));
}

TEST(Situacao, TrocarSituacaoGuardaOServidorSoAoDesligar) {
  Servico servico;
  // The lock stays held to the end of the test, so everything below works on the record directly.
  auto s = servico.estado.Travar();
  EXPECT_EQ(s->situacao, protocolo::Situacao::Desligado);
  EXPECT_EQ(s->servidor, "");
  // An hour back, so that a change which forgot to restart the clock shows.
  const auto antigo = std::chrono::steady_clock::now() - std::chrono::hours(1);
  s->desde = antigo;
  // Taken just before the change: a restarted clock reads this or later, while one left alone
  // still reads an hour ago.
  const auto antes = std::chrono::steady_clock::now();
  s->Trocar(protocolo::Situacao::Conectado, "Recife");
  EXPECT_GE(s->desde, antes);
  EXPECT_EQ(s->servidor, "Recife");
  // The name given here is dropped: while disconnecting, the record keeps naming the server being
  // left, and only Desligado clears it.
  s->Trocar(protocolo::Situacao::Desligando, "ignorado");
  EXPECT_EQ(s->situacao, protocolo::Situacao::Desligando);
  EXPECT_EQ(s->servidor, "Recife");
  s->Trocar(protocolo::Situacao::Desligado, "");
  EXPECT_EQ(s->servidor, "");
}

// Every move against every situation it could find: it leaves only from those its line marks,
// and then lands where the move goes.
TEST(Situacao, CadaMovimentoSoSaiDeOndeATabelaDeixa) {
  using S = protocolo::Situacao;
  using M = tangerinad::Movimento;
  // The order matters: position i here is character i of each line's marks.
  const S situacoes[] = {S::Desligado, S::Conectando, S::Conectado, S::Desligando, S::ComProblema};
  struct Linha {
    M movimento;
    S para;
    const char* sai;  // one mark per situation above: 'x' leaves from it, '.' refused
  };
  // For example, "x..xx" lets Conectar leave from Desligado, Desligando and ComProblema, and
  // refuses it from Conectando and Conectado.
  const Linha linhas[] = {
      {M::Conectar, S::Conectando, "x..xx"},    {M::Desistir, S::Desligado, ".x..."},
      {M::FalharAoSubir, S::ComProblema, ".x..."}, {M::Subir, S::Conectado, ".x..."},
      {M::Desconectar, S::Desligando, "xxxxx"}, {M::Desligar, S::Desligado, "...x."},
      {M::Cair, S::ComProblema, "..x.x"},       {M::Religar, S::Conectado, "....x"},
      {M::Calar, S::ComProblema, "..x.."},      {M::Voltar, S::Conectado, "....x"},
  };
  ASSERT_EQ(std::size(linhas), tangerinad::Transicoes().size()) << "a move without a line here";
  Servico servico;
  for (const auto& l : linhas) {
    EXPECT_EQ(tangerinad::TransicaoDe(l.movimento).para, l.para);
    for (std::size_t i = 0; i < std::size(situacoes); ++i) {
      const S de = situacoes[i];
      SCOPED_TRACE(std::string(tangerinad::TransicaoDe(l.movimento).nome) + " de " + protocolo::Texto(de));
      // Trocar sets the record without consulting the table, so any start can be forced. The lock
      // is a temporary, released at the end of this statement, before trocar runs.
      servico.estado.Travar()->Trocar(de, "Recife");
      const auto feita = servico.trocar({.movimento = l.movimento, .servidor = "Recife"});
      const bool sai = l.sai[i] == 'x';
      // Checked apart from the situation, because Desconectar from Desligando lands where it
      // started and still counts as a move.
      EXPECT_EQ(feita.moveu, sai);
      // A refused move reports the situation it found, and the record stays there too.
      EXPECT_EQ(feita.situacao, sai ? l.para : de);
      EXPECT_EQ(servico.estado.Travar()->situacao, sai ? l.para : de);
    }
  }
  // An older operation's move is refused wherever it would leave from.
  servico.estado.Travar()->Trocar(S::ComProblema, "Recife");
  const auto atual = servico.operacoes.Travar()->geracao;
  // The table allows Religar from ComProblema, so only the generation can refuse it. This goes
  // before the accepted call, which lands in Conectado, where Religar would be refused anyway.
  EXPECT_FALSE(servico.trocar({.movimento = M::Religar, .seAinda = atual + 1}).moveu);
  EXPECT_TRUE(servico.trocar({.movimento = M::Religar, .seAinda = atual}).moveu);
}
