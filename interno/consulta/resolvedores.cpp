// Finding the uplink's own DNS servers under each of the machine's DNS arrangements. Everything
// read here may have been written by another program (a DHCP client, a network manager), so it
// is read with a cap on its size, and only what reads exactly as an address becomes one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "consulta/consulta.hpp"
#include "dns/dns.hpp"

namespace consulta {

namespace {

// However many records a directory holds, only this many are read.
constexpr std::size_t maximoDeRegistros = 64;

// The file's bytes when it is a regular file of at most TamanhoMaximoDoArquivo; nothing
// otherwise. Links are followed: /etc/resolv.conf is often one.
std::optional<std::string> lerLimitado(const std::string& caminho) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked right after.
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Fechar {
    int fd;
    ~Fechar() { ::close(fd); }
  } fechar{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // One byte more than allowed tells a file too big from one exactly at the limit, also when
  // it grows while being read.
  std::string texto(TamanhoMaximoDoArquivo + 1, '\0');
  std::size_t lido = 0;
  while (lido < texto.size()) {
    const ssize_t n = ::read(fd, texto.data() + lido, texto.size() - lido);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    lido += static_cast<std::size_t>(n);
  }
  if (lido > TamanhoMaximoDoArquivo) return std::nullopt;
  texto.resize(lido);
  return texto;
}

// Whether queries to `e` could leave the machine and come back through this lookup: not to
// itself (a stub such as 127.0.0.53, or ::1), not to no address, and not to an IPv6 link-local
// address, which means nothing without the zone an Endereco does not carry.
bool foraDaMaquina(const comum::Endereco& e) {
  if (e.V6()) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, e.texto.c_str(), &a) != 1) return false;
    return !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LINKLOCAL(&a);
  }
  in_addr a{};
  if (::inet_pton(AF_INET, e.texto.c_str(), &a) != 1) return false;
  const std::uint32_t v = ntohl(a.s_addr);
  return (v >> 24) != 127 && v != 0;
}

// The servers found so far: each once, at most MaximoDeResolvedores.
class Lista {
 public:
  void Acrescentar(std::string_view texto) {
    if (enderecos_.size() >= MaximoDeResolvedores) return;
    auto e = comum::LerEndereco(texto);
    if (!e || !foraDaMaquina(*e)) return;
    if (std::find(enderecos_.begin(), enderecos_.end(), *e) == enderecos_.end()) enderecos_.push_back(*e);
  }
  std::vector<comum::Endereco> Tirar() { return std::move(enderecos_); }

 private:
  std::vector<comum::Endereco> enderecos_;
};

// "nameserver ADDRESS", optionally followed by a comment; any other line names no server.
void nameservers(std::string_view texto, Lista& lista) {
  for (std::string_view linha : comum::Linhas(texto)) {
    const auto palavras = comum::Palavras(linha);
    if (palavras.size() < 2 || palavras[0] != "nameserver") continue;
    if (palavras.size() > 2 && !palavras[2].starts_with('#') && !palavras[2].starts_with(';')) continue;
    lista.Acrescentar(palavras[1]);
  }
}

void doArquivo(const std::string& caminho, Lista& lista) {
  if (auto texto = lerLimitado(caminho)) nameservers(*texto, lista);
}

// One server as resolvectl writes it: "ADDRESS", "ADDRESS:PORT", "[ADDRESS]:PORT", each maybe
// followed by "%ZONE" (link-local IPv6 only) and "#NAME" (the name a DNS-over-TLS server is
// checked against).
void servidorDoResolvectl(std::string_view item, Lista& lista) {
  item = item.substr(0, item.find('#'));
  if (item.find('%') != std::string_view::npos) return;
  std::string_view endereco = item;
  std::string_view porta;
  if (item.starts_with('[')) {
    const auto fecha = item.find(']');
    if (fecha == std::string_view::npos) return;
    endereco = item.substr(1, fecha - 1);
    const std::string_view resto = item.substr(fecha + 1);
    if (!resto.starts_with(':')) return;
    porta = resto.substr(1);
  } else if (const auto doisPontos = item.find(':');
             doisPontos != std::string_view::npos && item.find(':', doisPontos + 1) == std::string_view::npos) {
    endereco = item.substr(0, doisPontos);
    porta = item.substr(doisPontos + 1);
  }
  // The blocked policy opens port 53 to these servers and nothing else.
  if (!porta.empty() && porta != "53") return;
  lista.Acrescentar(endereco);
}

// The header of one entry of `resolvectl dns`: "Global:" or "Link N (NAME):". What follows it
// on the line are the servers; longer lists go on in lines that begin with blanks. Whether the
// entry counts (none for the tunnel's link, nor for lines that are no entry at all) and where
// its servers start.
struct Cabecalho {
  bool conta = false;
  std::string_view servidores;
};

Cabecalho cabecalhoDoResolvectl(std::string_view linha, const std::string& interfaceDoTunel) {
  if (linha.starts_with("Global:")) return {true, linha.substr(7)};
  if (!linha.starts_with("Link ")) return {};
  std::string_view resto = linha.substr(5);
  const auto abre = resto.find(" (");
  if (abre == 0 || abre == std::string_view::npos ||
      resto.substr(0, abre).find_first_not_of("0123456789") != std::string_view::npos) {
    return {};
  }
  resto.remove_prefix(abre + 2);
  // An interface name has no colon, so the first "):" ends it.
  const auto fecha = resto.find("):");
  if (fecha == std::string_view::npos) return {};
  if (resto.substr(0, fecha) == interfaceDoTunel) return {};
  return {true, resto.substr(fecha + 2)};
}

void doResolvectl(std::string_view saida, const std::string& interfaceDoTunel, Lista& lista) {
  bool dentro = false;
  for (std::string_view linha : comum::Linhas(saida)) {
    std::string_view servidores;
    if (linha.starts_with(' ')) {
      if (!dentro) continue;
      servidores = linha;
    } else {
      const Cabecalho c = cabecalhoDoResolvectl(linha, interfaceDoTunel);
      dentro = c.conta;
      if (!dentro) continue;
      servidores = c.servidores;
    }
    for (std::string_view item : comum::Palavras(servidores)) servidorDoResolvectl(item, lista);
  }
}

void doResolvconf(const std::string& interfaceDoTunel, Lista& lista) {
  namespace fs = std::filesystem;
  const fs::path doTunel = dns::RegistroResolvconf(interfaceDoTunel);
  std::vector<fs::path> registros;
  std::error_code erro;
  for (fs::directory_iterator it(dns::DiretorioDoResolvconf, erro), fim; !erro && it != fim; it.increment(erro)) {
    if (registros.size() >= maximoDeRegistros) break;
    const fs::path& caminho = it->path();
    if (caminho == doTunel || caminho.filename().string().starts_with('.')) continue;
    registros.push_back(caminho);
  }
  // resolvconf orders records by its own configuration; any fixed order does here, since every
  // server found is let through.
  std::sort(registros.begin(), registros.end());
  for (const fs::path& r : registros) doArquivo(r.string(), lista);
}

}  // namespace

std::vector<comum::Endereco> ResolvedoresDaRede(sistema::ModoDNS modo, const std::string& interfaceDoTunel,
                                                const comum::Executor& exec, const comum::Caminhos& caminhos) {
  Lista lista;
  switch (modo) {
    case sistema::ModoResolved: {
      const comum::Execucao r = exec("", "resolvectl", {"dns"});
      if (r.Ok()) doResolvectl(r.saida, interfaceDoTunel, lista);
      break;
    }
    case sistema::ModoResolvconf: doResolvconf(interfaceDoTunel, lista); break;
    case sistema::ModoArquivo:
    case sistema::ModoDesconhecido:
      // While the plain-file applier has the resolver file, the file names the tunnel's server
      // and the backup holds the machine's own (after a header line, a comment, when it was a
      // link).
      doArquivo(comum::HaAlgoEm(caminhos.BackupDoResolvConf()) ? caminhos.BackupDoResolvConf() : caminhos.ResolvConf,
                lista);
      break;
  }
  return lista.Tirar();
}

}  // namespace consulta
