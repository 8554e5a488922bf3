/*
 * Gathers facts about the machine's DNS setup and WireGuard support from the file system, PATH and
 * `modinfo`, then turns them into a DNS mode and a diagnosis. DetectarDNS fills a FatosDNS through
 * the helpers in the unnamed namespace and hands it to Decidir, which touches nothing outside its
 * argument. Diagnosticar builds on that result and adds the WireGuard checks. No state is kept
 * between calls.
 */
#include "sistema/sistema.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <string_view>
#include <vector>

#include "comum/comum.hpp"

namespace sistema {

namespace {

constexpr const char* caminhoRunResolvconf = "/run/resolvconf";
constexpr const char* caminhoModuloWireGuard = "/sys/module/wireguard";
// Longer lines end the reading; the entries gathered before them stand.
constexpr std::size_t tamanhoMaximoDeLinha = 64 * 1024;

bool contem(std::string_view texto, std::string_view parte) {
  return texto.find(parte) != std::string_view::npos;
}


bool estaNoPath(const std::string& programa) {
  return !comum::ProcurarNoPath(programa).empty();
}

struct Link {
  bool ehLink = false;
  std::string alvo;
};

Link alvoDoResolvConf(const std::string& caminho) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and never report one.
  if (::lstat(caminho.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  std::string alvo(PATH_MAX, '\0');
  ssize_t n = ::readlink(caminho.c_str(), alvo.data(), alvo.size());
  // readlink adds no terminator and cuts long targets silently, so a completely filled buffer may
  // hold a truncated path. The file then still counts as a link, but with an empty target.
  if (n < 0 || static_cast<std::size_t>(n) >= alvo.size()) return {true, {}};
  alvo.resize(static_cast<std::size_t>(n));
  return {true, std::move(alvo)};
}

void considerarLinha(std::string_view linha, std::vector<std::string>& servidores) {
  linha = comum::Aparar(linha);
  if (linha.empty() || linha[0] == '#' || linha[0] == ';') return;
  auto p = comum::Palavras(linha);
  // Only the first word after the keyword is taken; a bare "nameserver" adds nothing.
  if (p.size() >= 2 && p[0] == "nameserver") servidores.emplace_back(p[1]);
}

std::vector<std::string> nameserversDoResolvConf(const std::string& caminho) {
  std::vector<std::string> servidores;
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return servidores;
  std::string pendente;
  char buf[8192];
  bool fim = false;
  while (!fim) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pendente.append(buf, static_cast<std::size_t>(n));
    std::size_t inicio = 0;
    // A read can end mid-line, so only the part up to each newline is handled and the rest waits
    // in pendente for the next read.
    for (std::size_t nl; (nl = pendente.find('\n', inicio)) != std::string::npos; inicio = nl + 1) {
      if (nl - inicio > tamanhoMaximoDeLinha) {
        fim = true;
        break;
      }
      considerarLinha(std::string_view(pendente).substr(inicio, nl - inicio), servidores);
    }
    pendente.erase(0, inicio);
    // Bounds memory when no newline comes: pendente never exceeds 65536 + 8192 = 73728 bytes.
    if (pendente.size() > tamanhoMaximoDeLinha) fim = true;
  }
  // The last line may lack its newline. After an overlong line the remainder is dropped, since it
  // could be a fragment.
  if (!fim && !pendente.empty()) considerarLinha(pendente, servidores);
  ::close(fd);
  return servidores;
}

bool algumEhStub(const std::vector<std::string>& servidores) {
  for (const auto& s : servidores) {
    if (s == "127.0.0.53" || s == "127.0.0.54") return true;
  }
  return false;
}

// systemd ships `resolvconf` as an alias of `resolvectl`; that one is not a classic resolvconf.
bool temResolvconfClassico() {
  std::string achado = comum::ProcurarNoPath("resolvconf");
  if (achado.empty()) return false;
  char* final = ::realpath(achado.c_str(), nullptr);
  if (final == nullptr) return false;
  std::string_view caminho(final);
  auto barra = caminho.find_last_of('/');
  // Only the last path component counts: /usr/sbin/resolvconf resolving to /usr/bin/resolvectl is
  // an alias. The view points into final, so this must run before the free.
  bool alias = contem(barra == std::string_view::npos ? caminho : caminho.substr(barra + 1), "resolvectl");
  std::free(final);
  return !alias;
}

bool resolvconfGerenciaOArquivo(std::string_view alvo) {
  // A target such as ../run/resolvconf/resolv.conf matches by its directory; "resolv.conf" alone
  // does not, because of the dot. Otherwise the run directory decides.
  if (contem(alvo, "resolvconf")) return true;
  struct stat st {};
  return ::stat(caminhoRunResolvconf, &st) == 0 && S_ISDIR(st.st_mode);
}

bool temWireGuardNoKernel() {
  struct stat st {};
  // This entry exists once the module is loaded; modinfo below also finds one that is installed
  // but not yet loaded.
  if (::stat(caminhoModuloWireGuard, &st) == 0) return true;
  std::string modinfo = comum::ProcurarNoPath("modinfo");
  if (modinfo.empty()) return false;
  // Run quietly: only whether it knows the module matters.
  return comum::Executar({}, modinfo, {"wireguard"}, {.descartarErroPadrao = true, .descartarSaidaPadrao = true})
      .Ok();
}

}  // namespace

std::string Texto(ModoDNS modo) {
  switch (modo) {
    case ModoResolved: return "systemd-resolved";
    case ModoResolvconf: return "resolvconf";
    case ModoArquivo: return "resolv.conf direto";
    case ModoDesconhecido: return "desconhecido";
  }
  return {};
}

std::optional<ModoDNS> ModoDoTexto(std::string_view texto) {
  // A new mode must be listed here too, or its text could be written but not read back.
  for (ModoDNS modo : {ModoResolved, ModoResolvconf, ModoArquivo, ModoDesconhecido}) {
    if (texto == Texto(modo)) return modo;
  }
  return std::nullopt;
}

std::string Rotulo(ModoDNS modo) {
  // Shown as named today; a new wording goes here, never into Texto.
  return Texto(modo);
}

ModoDNS Decidir(const FatosDNS& f) {
  if (f.ResolvConfEhLink && contem(f.AlvoDoLink, "systemd")) return ModoResolved;
  if (f.TemStub) return ModoResolved;
  if (f.TemResolvconfClassico && f.ResolvconfGerencia) return ModoResolvconf;
  if (f.ResolvConfExiste) return ModoArquivo;
  return ModoDesconhecido;
}

std::pair<ModoDNS, FatosDNS> DetectarDNS(const comum::Caminhos& caminhos) {
  FatosDNS f;
  Link link = alvoDoResolvConf(caminhos.ResolvConf);
  f.ResolvConfEhLink = link.ehLink;
  f.AlvoDoLink = link.alvo;
  struct stat st {};
  f.ResolvConfExiste = ::stat(caminhos.ResolvConf.c_str(), &st) == 0;
  f.TemStub = algumEhStub(nameserversDoResolvConf(caminhos.ResolvConf));
  f.TemResolvectl = estaNoPath("resolvectl");
  f.TemResolvconfClassico = temResolvconfClassico();
  // Needs AlvoDoLink, filled above.
  f.ResolvconfGerencia = resolvconfGerenciaOArquivo(f.AlvoDoLink);
  ModoDNS modo = Decidir(f);
  return {modo, std::move(f)};
}

Diagnostico Diagnosticar(const comum::Caminhos& caminhos) {
  auto [modo, fatos] = DetectarDNS(caminhos);
  Diagnostico d;
  d.Modo = modo;
  d.WireGuardNoKernel = temWireGuardNoKernel();
  d.FerramentaWg = estaNoPath("wg");
  // Also true for ModoDesconhecido, as long as `resolvectl` is found.
  d.ResolvedNaoGoverna = fatos.TemResolvectl && modo != ModoResolved;
  return d;
}

}  // namespace sistema
