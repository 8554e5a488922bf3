/*
 * Keeps login codes, sessions and devices in memory and answers the HTTP API from them, changing
 * the peers of a WireGuard interface when one is configured. Novo checks the options and builds
 * the object; Instalar then attaches the handlers to a server. A request first meets the scripted
 * faults, then its route, whose wrapper holds mu_ for the whole handler, while the fault and admin
 * code lock for themselves. A client asks for a code, trades it for a token, registers a public
 * key and then fetches the configuration for that device. Expiry follows a clock that can be moved
 * forward on request.
 */
#include "servico.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include <fmt/format.h>

namespace servicolocal {

namespace {

// Bodies the client sends.
struct CorpoCodigo {
  std::string email;
};
// The Tipo tag selects this overload for its struct, and each Membro ties a JSON name to a member.
// The strings are what clients send and read, so changing one changes the API, while renaming a
// member does not.
inline auto MembrosJson(comum::json::Tipo<CorpoCodigo>) {
  using namespace comum::json;
  return std::tuple(Membro("email", &CorpoCodigo::email));
}

struct CorpoSessao {
  std::string codigo, email, plataforma;
};
inline auto MembrosJson(comum::json::Tipo<CorpoSessao>) {
  using namespace comum::json;
  return std::tuple(Membro("codigo", &CorpoSessao::codigo), Membro("email", &CorpoSessao::email),
                    Membro("plataforma", &CorpoSessao::plataforma));
}

struct CorpoAparelho {
  // aparelhoId may be empty: registrarAparelho then recognises the device by its public key or
  // creates a new one.
  std::string aparelhoId, chavePublica, nome, plataforma;
};
inline auto MembrosJson(comum::json::Tipo<CorpoAparelho>) {
  using namespace comum::json;
  return std::tuple(Membro("aparelhoId", &CorpoAparelho::aparelhoId),
                    Membro("chavePublica", &CorpoAparelho::chavePublica), Membro("nome", &CorpoAparelho::nome),
                    Membro("plataforma", &CorpoAparelho::plataforma));
}

// Answers.
struct RespostaErro {
  std::string erro;
  std::int64_t limite = 0;
};
inline auto MembrosJson(comum::json::Tipo<RespostaErro>) {
  using namespace comum::json;
  // OmitirVazio leaves limite out when it is zero, so ordinary errors carry just the erro code.
  return std::tuple(Membro("erro", &RespostaErro::erro), Membro("limite", &RespostaErro::limite, OmitirVazio));
}

struct RespostaSessao {
  std::string token, expiraEm;
};
inline auto MembrosJson(comum::json::Tipo<RespostaSessao>) {
  using namespace comum::json;
  return std::tuple(Membro("token", &RespostaSessao::token), Membro("expiraEm", &RespostaSessao::expiraEm));
}

struct ServidorJson {
  // pais can be empty in the answer, in which case the country the server is listed under applies.
  std::string id, pais, cidade, endereco, rede;
  double peso = 0;
};
inline auto MembrosJson(comum::json::Tipo<ServidorJson>) {
  using namespace comum::json;
  return std::tuple(Membro("id", &ServidorJson::id), Membro("pais", &ServidorJson::pais),
                    Membro("cidade", &ServidorJson::cidade), Membro("endereco", &ServidorJson::endereco),
                    Membro("rede", &ServidorJson::rede), Membro("peso", &ServidorJson::peso));
}
struct PaisJson {
  std::string pais;
  std::vector<ServidorJson> cidades;
};
inline auto MembrosJson(comum::json::Tipo<PaisJson>) {
  using namespace comum::json;
  return std::tuple(Membro("pais", &PaisJson::pais), Membro("cidades", &PaisJson::cidades));
}
struct RespostaServidores {
  std::vector<PaisJson> paises;
};
inline auto MembrosJson(comum::json::Tipo<RespostaServidores>) {
  using namespace comum::json;
  return std::tuple(Membro("paises", &RespostaServidores::paises));
}

struct AparelhoJson {
  std::string id, nome, plataforma, status, rede;
};
inline auto MembrosJson(comum::json::Tipo<AparelhoJson>) {
  using namespace comum::json;
  return std::tuple(Membro("id", &AparelhoJson::id), Membro("nome", &AparelhoJson::nome),
                    Membro("plataforma", &AparelhoJson::plataforma), Membro("status", &AparelhoJson::status),
                    Membro("rede", &AparelhoJson::rede));
}
struct RespostaAparelhos {
  std::vector<AparelhoJson> aparelhos;
};
inline auto MembrosJson(comum::json::Tipo<RespostaAparelhos>) {
  using namespace comum::json;
  return std::tuple(Membro("aparelhos", &RespostaAparelhos::aparelhos));
}

struct RespostaId {
  std::string id;
};
inline auto MembrosJson(comum::json::Tipo<RespostaId>) {
  using namespace comum::json;
  return std::tuple(Membro("id", &RespostaId::id));
}

struct ServidorDaConfiguracao {
  std::string pais, cidade, endereco;
};
inline auto MembrosJson(comum::json::Tipo<ServidorDaConfiguracao>) {
  using namespace comum::json;
  return std::tuple(Membro("pais", &ServidorDaConfiguracao::pais), Membro("cidade", &ServidorDaConfiguracao::cidade),
                    Membro("endereco", &ServidorDaConfiguracao::endereco));
}
struct RespostaConfiguracao {
  // The complete text of a WireGuard configuration, as built by configuracao.
  std::string conteudo;
  ServidorDaConfiguracao servidor;
};
inline auto MembrosJson(comum::json::Tipo<RespostaConfiguracao>) {
  using namespace comum::json;
  return std::tuple(Membro("conteudo", &RespostaConfiguracao::conteudo),
                    Membro("servidor", &RespostaConfiguracao::servidor));
}

// Admin.
struct PedidoRelogio {
  std::int64_t avancar_segundos = 0;
};
inline auto MembrosJson(comum::json::Tipo<PedidoRelogio>) {
  using namespace comum::json;
  return std::tuple(Membro("avancar_segundos", &PedidoRelogio::avancar_segundos));
}
struct AparelhoAdmin {
  // Unlike AparelhoJson, this also gives the account, the key and the tunnel address.
  std::string id, email, nome, status, chave_publica, endereco;
};
inline auto MembrosJson(comum::json::Tipo<AparelhoAdmin>) {
  using namespace comum::json;
  return std::tuple(Membro("id", &AparelhoAdmin::id), Membro("email", &AparelhoAdmin::email),
                    Membro("nome", &AparelhoAdmin::nome), Membro("status", &AparelhoAdmin::status),
                    Membro("chave_publica", &AparelhoAdmin::chave_publica),
                    Membro("endereco", &AparelhoAdmin::endereco));
}

void responderJson(httplib::Response& res, int status, const std::string& corpo) {
  res.status = status;
  res.set_content(corpo, "application/json");
}

// erro is a fixed code for programs to compare, such as "codigo_expirado", not a sentence for
// people.
void responderErro(httplib::Response& res, int status, std::string erro, std::int64_t limite = 0) {
  responderJson(res, status, comum::json::Codificar(RespostaErro{std::move(erro), limite}));
}

void responderVazio(httplib::Response& res) { res.status = 204; }

// A WireGuard public key: 32 bytes in canonical base64. Anything else never reaches `wg`.
bool chaveValida(const std::string& chave) {
  auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // 32 bytes are 256 bits, that is 42 characters of 6 bits plus 4 bits left over. Those 4 bits
  // need a 43rd character and one '=' fills the last group, which makes 44.
  if (chave.size() != 44 || chave[43] != '=') return false;
  // Index 42 is left out because the last character has a stricter test of its own below.
  for (std::size_t i = 0; i < 42; ++i) {
    if (!base64(chave[i])) return false;
  }
  // The last character carries 4 bits of key and 2 zero bits of padding.
  return std::string_view("AEIMQUYcgkosw048").find(chave[42]) != std::string_view::npos;
}

std::string normalizarEmail(std::string_view email) { return comum::Minusculas(comum::Aparar(email)); }

// gmtime_r gives UTC, which is what the literal Z claims; fractions of a second are dropped.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

comum::Resultado<void> acrescentarLinha(const std::string& caminho, const std::string& linha) {
  // O_APPEND puts each write at the current end of the file, even if another program also writes
  // to it. A new file is private to its owner because the lines hold login codes.
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return comum::Falha(comum::ErroDoSistema("abrir", caminho, errno));
  std::string dados = linha + "\n";
  ssize_t n = ::write(fd, dados.data(), dados.size());
  // close may change errno, so the value left by write is saved first.
  int erro = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(dados.size())) return comum::Falha(comum::ErroDoSistema("escrever", caminho, erro));
  return {};
}

}  // namespace

// Shapes the body of POST /_admin/falhas. Note that atraso_ms on the wire fills the member
// atrasoMs; how the fields combine is decided in aplicarFalha.
inline auto MembrosJson(comum::json::Tipo<FalhaRoteirizada>) {
  using namespace comum::json;
  return std::tuple(Membro("metodo", &FalhaRoteirizada::metodo), Membro("caminho", &FalhaRoteirizada::caminho),
                    Membro("status", &FalhaRoteirizada::status), Membro("erro", &FalhaRoteirizada::erro),
                    Membro("limite", &FalhaRoteirizada::limite), Membro("corpo", &FalhaRoteirizada::corpo),
                    Membro("atraso_ms", &FalhaRoteirizada::atrasoMs), Membro("vezes", &FalhaRoteirizada::vezes));
}

// Each byte becomes two hexadecimal digits, so Aleatorio(32) gives 64 characters, fit for a
// header, a file or an identifier.
std::string Aleatorio(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) std::abort();  // no entropy: nothing is safe
  std::string s;
  for (unsigned char b : buf) s += fmt::format("{:02x}", b);
  return s;
}

namespace {
std::string codigoDeSeisDigitos() {
  std::uint32_t x = 0;
  // Rejection sampling keeps every code equally likely.
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof x) != 1) std::abort();
  } while (x >= 4294000000u);
  // 4294000000 is exactly 4294 million, so each remainder has 4294 values of x behind it; without
  // the cut-off, those below 967296 would come up slightly more often. The format keeps leading
  // zeros: x = 42 gives "000042".
  return fmt::format("{:06d}", x % 1000000u);
}
}  // namespace

// Every check happens before the object exists, so a Servico that was built has a usable network,
// a wg command with at least one word, an endpoint and a well-formed server key.
comum::Resultado<std::unique_ptr<Servico>> Servico::Novo(Opcoes opcoes, comum::Executor executor, Registro registro) {
  auto barra = opcoes.redeTunel.find('/');
  if (barra == std::string::npos) return comum::Falhar(fmt::format("rede do túnel sem prefixo: {}", comum::citar(opcoes.redeTunel)));
  in_addr a{};
  int prefixo = 0;
  try {
    // stoi throws when there is no number or it does not fit an int; -1 then fails the range check
    // below, which gives one error message for all these cases.
    prefixo = std::stoi(opcoes.redeTunel.substr(barra + 1));
  } catch (...) {
    prefixo = -1;
  }
  // A /30 is the smallest network that still works: four addresses, of which one is the network,
  // one the server, one a device and one the broadcast.
  if (inet_pton(AF_INET, opcoes.redeTunel.substr(0, barra).c_str(), &a) != 1 || prefixo < 8 || prefixo > 30) {
    return comum::Falhar(fmt::format("rede do túnel inválida: {}", comum::citar(opcoes.redeTunel)));
  }
  std::uint32_t mascara = prefixo == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixo);
  std::uint32_t rede = ntohl(a.s_addr) & mascara;
  // Must come before the uses of front() and begin() + 1, here and in wgPeer, which are undefined
  // on an empty list.
  if (opcoes.wgComando.empty()) return comum::Falhar("comando do wg vazio");
  if (opcoes.endpoint.empty()) return comum::Falhar("falta o endpoint do servidor WireGuard");
  // The key is read from the interface only when none was given. With neither a key nor an
  // interface it stays empty and is refused by chaveValida below.
  if (opcoes.chavePublicaServidor.empty() && !opcoes.wgInterface.empty()) {
    // The first word is the program and the rest go before wg's own arguments: "ip netns exec srv
    // wg" runs ip with netns, exec, srv, wg, show and so on.
    std::vector<std::string> args(opcoes.wgComando.begin() + 1, opcoes.wgComando.end());
    args.insert(args.end(), {"show", opcoes.wgInterface, "public-key"});
    auto r = executor("", opcoes.wgComando.front(), args);
    if (!r.Ok()) {
      return comum::Falha(comum::Erro::ComCausa(
          fmt::format("ler a chave pública de {}: {} ({})", opcoes.wgInterface, r.erro->Texto(), comum::Aparar(r.saida)),
          *r.erro));
    }
    // wg ends its output with a line feed, which would make the key 45 characters long and fail
    // the check.
    opcoes.chavePublicaServidor = std::string(comum::Aparar(r.saida));
  }
  if (!chaveValida(opcoes.chavePublicaServidor)) {
    return comum::Falhar(fmt::format("chave pública do servidor inválida: {}", comum::citar(opcoes.chavePublicaServidor)));
  }
  return std::unique_ptr<Servico>(new Servico(std::move(opcoes), std::move(executor), std::move(registro), rede, prefixo));
}

Servico::Servico(Opcoes opcoes, comum::Executor executor, Registro registro, std::uint32_t rede, int prefixo)
    : opcoes_(std::move(opcoes)), executor_(std::move(executor)), registro_(std::move(registro)), rede_(rede),
      prefixo_(prefixo) {
  if (opcoes_.dns.empty()) opcoes_.dns = textoEndereco(rede_ + 1);
  // Several countries and cities, two networks and distinct weights, so that the client's
  // default choice and its --servidor matching have something to choose between. The Rio
  // entry leaves its own country empty: it takes the one it is listed under.
  servidores_ = {
      {"srv-br-sp-1", "BR", "São Paulo", "br1.tangerina.teste", "propria", 0.9, "BR"},
      {"srv-br-rj-1", "", "Rio de Janeiro", "br2.tangerina.teste", "propria", 0.6, "BR"},
      {"srv-br-for-1", "BR", "Fortaleza", "br3.tangerina.teste", "parceira", 0.95, "BR"},
      {"srv-pt-lis-1", "PT", "Lisboa", "pt1.tangerina.teste", "propria", 0.7, "PT"},
      {"srv-us-mia-1", "US", "Miami", "us1.tangerina.teste", "parceira", 0.4, "US"},
  };
}

// Expiry and the limit on codes use the steady clock, so setting the system's time does not end or
// extend a session. The offset is shared, so callers hold mu_.
std::chrono::steady_clock::time_point Servico::agora() const { return std::chrono::steady_clock::now() + deslocamento_; }
// The wall clock with the same offset, used for times written out as text; no expiry is decided by
// it.
std::chrono::system_clock::time_point Servico::agoraParede() const {
  return std::chrono::system_clock::now() + deslocamento_;
}
void Servico::registrar(const std::string& texto) const {
  if (registro_) registro_(texto);
}

// Takes host byte order, highest byte first: 0x0a4e0001 gives 10.78.0.1.
std::string Servico::textoEndereco(std::uint32_t e) const {
  return fmt::format("{}.{}.{}.{}", e >> 24, (e >> 16) & 0xff, (e >> 8) & 0xff, e & 0xff);
}

// Takes mu_ itself, as do LimparFalhas and AvancarRelogio, so the admin handlers call them without
// holding it.
void Servico::AcrescentarFalha(FalhaRoteirizada falha) {
  std::lock_guard trava(mu_);
  falhas_.push_back(std::move(falha));
}
void Servico::LimparFalhas() {
  std::lock_guard trava(mu_);
  falhas_.clear();
}
void Servico::AvancarRelogio(std::chrono::seconds quanto) {
  std::lock_guard trava(mu_);
  // Steps add up: advancing 60 and then 30 seconds leaves both clocks 90 seconds ahead. Existing
  // codes and sessions age by that much at once.
  deslocamento_ += quanto;
}

void Servico::Instalar(httplib::Server& servidor) {
  // Turns a member function into a route that holds mu_ from start to end. The handlers therefore
  // use the maps and lists without locking, and two registrations cannot pick the same address.
  // The cost is that other requests wait while wg runs.
  auto rota = [this](void (Servico::*h)(const httplib::Request&, httplib::Response&)) {
    return [this, h](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard trava(mu_);
      (this->*h)(req, res);
    };
  };
  servidor.Post("/v1/auth/codigo", rota(&Servico::pedirCodigo));
  servidor.Post("/v1/auth/sessao", rota(&Servico::abrirSessao));
  servidor.Delete("/v1/auth/sessao", rota(&Servico::fecharSessao));
  servidor.Get("/v1/servidores", rota(&Servico::listarServidores));
  servidor.Get("/v1/aparelhos", rota(&Servico::listarAparelhos));
  servidor.Post("/v1/aparelhos/rede-propria", rota(&Servico::registrarAparelho));
  servidor.Get(R"(/v1/aparelhos/([^/]+)/rede-propria/configuracao)", rota(&Servico::configuracao));
  // Without a token the admin paths do not exist at all and answer 404 like any unknown path.
  if (!opcoes_.tokenAdmin.empty()) rotasAdmin(servidor);

  // Runs before a route is chosen and so before the wrapper takes mu_, which aplicarFalha needs to
  // lock on its own. Handled means the response is ready and the real handler is skipped.
  servidor.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return aplicarFalha(req, res) ? httplib::Server::HandlerResponse::Handled
                                  : httplib::Server::HandlerResponse::Unhandled;
  });
  servidor.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The library calls this for any error status, including those set by our own handlers, so a
    // body that is already there must be left alone.
    if (res.body.empty()) responderErro(res, res.status, res.status == 404 ? "nao_encontrado" : "erro");
  });
  servidor.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string texto = "desconhecida";
    try {
      // An exception_ptr cannot be read directly; throwing it again is the way to reach its
      // message. The text goes to the log and the client gets only a generic code.
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      texto = e.what();
    } catch (...) {
    }
    registrar(fmt::format("exceção em {} {}: {}", req.method, req.path, texto));
    responderErro(res, 500, "erro_interno");
  });
  // Only method, path and status: bodies carry codes and keys, headers carry tokens.
  servidor.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    registrar(fmt::format("{} {} {}", req.method, req.path, res.status));
  });
}

// Returns true when the fault answered the request, false when the real route should run.
bool Servico::aplicarFalha(const httplib::Request& req, httplib::Response& res) {
  // A fault with an empty path matches everything; without this exception it would also block the
  // request that removes it.
  if (req.path.starts_with("/_admin/")) return false;
  FalhaRoteirizada f;
  {
    std::lock_guard trava(mu_);
    // The oldest matching fault wins, and an empty method or path matches any. The path must be
    // equal as a whole, not just begin the same.
    auto it = std::find_if(falhas_.begin(), falhas_.end(), [&](const FalhaRoteirizada& x) {
      return (x.metodo.empty() || x.metodo == req.method) && (x.caminho.empty() || x.caminho == req.path);
    });
    if (it == falhas_.end()) return false;
    // Copied because the entry may be erased on the next line and the lock is released before the
    // fields are used.
    f = *it;
    // vezes = 2 serves two requests: the first leaves 1, the second reaches 0 and removes the
    // entry. An entry that starts at 0 is not counted down and stays until the faults are cleared.
    if (it->vezes > 0 && --it->vezes == 0) falhas_.erase(it);
  }
  // Sleeps after mu_ is released, so one delayed request does not hold up the others.
  if (f.atrasoMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.atrasoMs));
  // A fault with no status only delays; the real handler then answers.
  if (f.status == 0) return false;
  // A given corpo is sent as it stands and wins over erro and limite. With none of the three just
  // the status is set; otherwise the usual error object is built.
  if (!f.corpo.empty()) {
    res.status = f.status;
    res.set_content(f.corpo, "application/json");
  } else if (f.erro.empty() && f.limite == 0) {
    res.status = f.status;
  } else {
    responderErro(res, f.status, f.erro, f.limite);
  }
  return true;
}

void Servico::rotasAdmin(httplib::Server& servidor) {
  // Wraps a handler with the token check but, unlike the wrapper in Instalar, does not take mu_,
  // because the functions called inside do.
  auto admin = [this](std::function<void(const httplib::Request&, httplib::Response&)> h) {
    return [this, h](const httplib::Request& req, httplib::Response& res) {
      const std::string& dado = req.get_header_value("X-Tangerina-Admin");
      const std::string& certo = opcoes_.tokenAdmin;
      // The sizes are compared first because CRYPTO_memcmp reads certo.size() bytes from both. It
      // takes the same time wherever the first difference lies.
      if (dado.size() != certo.size() || CRYPTO_memcmp(dado.data(), certo.data(), certo.size()) != 0) {
        responderErro(res, 403, "proibido");
        return;
      }
      h(req, res);
    };
  };
  servidor.Post("/_admin/falhas", admin([this](const httplib::Request& req, httplib::Response& res) {
                  auto f = comum::json::Decodificar<FalhaRoteirizada>(req.body);
                  if (!f) return responderErro(res, 400, "corpo_invalido");
                  AcrescentarFalha(*f);
                  responderVazio(res);
                }));
  servidor.Delete("/_admin/falhas", admin([this](const httplib::Request&, httplib::Response& res) {
                    LimparFalhas();
                    responderVazio(res);
                  }));
  servidor.Post("/_admin/relogio", admin([this](const httplib::Request& req, httplib::Response& res) {
                  auto p = comum::json::Decodificar<PedidoRelogio>(req.body);
                  // Negative steps are refused, so the clock moves forward only and nothing that
                  // expired becomes valid again.
                  if (!p || p->avancar_segundos < 0) return responderErro(res, 400, "corpo_invalido");
                  AvancarRelogio(std::chrono::seconds(p->avancar_segundos));
                  responderVazio(res);
                }));
  servidor.Get("/_admin/aparelhos", admin([this](const httplib::Request&, httplib::Response& res) {
                 std::vector<AparelhoAdmin> lista;
                 {
                   // The lock covers just the copying; encoding the list and filling the response
                   // need no shared state.
                   std::lock_guard trava(mu_);
                   for (const auto& a : aparelhos_) {
                     lista.push_back({a.id, a.email, a.nome, a.status, a.chave, textoEndereco(a.endereco)});
                   }
                 }
                 responderJson(res, 200, comum::json::Codificar(lista));
               }));
}

// Gives the e-mail of the session or, on failure, nothing with the 401 already written, so a
// caller only has to return. Callers hold mu_, since an expired session is erased here.
std::optional<std::string> Servico::autenticar(const httplib::Request& req, httplib::Response& res) {
  const std::string cabecalho = req.get_header_value("Authorization");
  constexpr std::string_view prefixo = "Bearer ";
  if (!cabecalho.starts_with(prefixo)) {
    responderErro(res, 401, "nao_autenticado");
    return std::nullopt;
  }
  auto it = sessoes_.find(cabecalho.substr(prefixo.size()));
  if (it == sessoes_.end()) {
    responderErro(res, 401, "nao_autenticado");
    return std::nullopt;
  }
  // The expired session is erased, so the first use after expiry says "sessao_expirada" and a
  // repeat with the same token says "nao_autenticado".
  if (agora() >= it->second.expira) {
    sessoes_.erase(it);
    responderErro(res, 401, "sessao_expirada");
    return std::nullopt;
  }
  return it->second.email;
}

// Checks the session before the subscription: a bad token gives 401, a valid one without a
// subscription 402. Closing a session and listing devices use autenticar directly, so they work
// without a subscription.
std::optional<std::string> Servico::assinante(const httplib::Request& req, httplib::Response& res) {
  auto email = autenticar(req, res);
  if (email && opcoes_.semAssinatura.contains(*email)) {
    responderErro(res, 402, "sem_assinatura");
    return std::nullopt;
  }
  return email;
}

void Servico::pedirCodigo(const httplib::Request& req, httplib::Response& res) {
  auto corpo = comum::json::Decodificar<CorpoCodigo>(req.body);
  if (!corpo) return responderErro(res, 400, "corpo_invalido");
  std::string email = normalizarEmail(corpo->email);
  if (email.empty() || email.find('@') == std::string::npos) return responderErro(res, 400, "email_invalido");

  // At most five codes a minute per address: more is someone hammering an inbox.
  auto& pedidos = pedidosDeCodigo_[email];
  auto t = agora();
  // A sliding window: requests that are 60 seconds old or more are forgotten. A sixth request
  // within the minute gets 429 and is not recorded, so asking again does not prolong the wait.
  std::erase_if(pedidos, [&](auto p) { return t - p >= std::chrono::minutes(1); });
  if (pedidos.size() >= 5) return responderErro(res, 429, "excesso_de_pedidos");
  pedidos.push_back(t);

  std::string codigo = codigoDeSeisDigitos();
  // Replaces any earlier code for the address, so only the newest one works, and its count of
  // wrong guesses starts at zero.
  codigos_[email] = CodigoPendente{codigo, t + opcoes_.validadeCodigo, 0};
  // The outbox and the log stand in for the e-mail: the user (or the test) reads the code there.
  std::string linha = fmt::format(R"({{"para":{},"codigo":"{}","enviado_em":"{}"}})",
                                  comum::json::Escrever(comum::json::Valor::DeTexto(email)), codigo,
                                  rfc3339(agoraParede()));
  registrar(fmt::format("e-mail para {}: código {} (vale {} minutos)", comum::citar(email), codigo,
                        opcoes_.validadeCodigo.count() / 60));
  if (!opcoes_.caixaDeSaida.empty()) {
    if (auto r = acrescentarLinha(opcoes_.caixaDeSaida, linha); !r) {
      registrar("caixa de saída: " + r.error().Texto());
      return responderErro(res, 500, "falha_no_envio");
    }
  }
  responderVazio(res);
}

void Servico::abrirSessao(const httplib::Request& req, httplib::Response& res) {
  auto corpo = comum::json::Decodificar<CorpoSessao>(req.body);
  if (!corpo) return responderErro(res, 400, "corpo_invalido");
  std::string email = normalizarEmail(corpo->email);
  // Codes are stored under the normalised e-mail, so the lookup must use the same form.
  auto it = codigos_.find(email);
  if (it == codigos_.end()) return responderErro(res, 401, "codigo_invalido");
  // Tested before the code is compared, so even a correct code is refused once its time is up, and
  // the client learns that it has to ask for a new one.
  if (agora() >= it->second.expira) {
    codigos_.erase(it);
    return responderErro(res, 401, "codigo_expirado");
  }
  const std::string& certo = it->second.codigo;
  if (corpo->codigo.size() != certo.size() ||
      CRYPTO_memcmp(corpo->codigo.data(), certo.data(), certo.size()) != 0) {
    // Five wrong guesses burn the code, so six digits cannot be walked through.
    if (++it->second.tentativasErradas >= 5) codigos_.erase(it);
    return responderErro(res, 401, "codigo_invalido");
  }
  codigos_.erase(it);  // a code opens one session only
  std::string token = Aleatorio(32);
  // The session ends by the steady clock, while the reply gives the matching wall-clock time,
  // which the client can show or store.
  sessoes_[token] = Sessao{email, agora() + opcoes_.validadeSessao};
  registrar(fmt::format("sessão aberta para {}", comum::citar(email)));
  responderJson(res, 200,
                comum::json::Codificar(RespostaSessao{token, rfc3339(agoraParede() + opcoes_.validadeSessao)}));
}

void Servico::fecharSessao(const httplib::Request& req, httplib::Response& res) {
  if (!autenticar(req, res)) return;
  // "Bearer " has 7 characters, and autenticar has just confirmed that the header starts with it,
  // so the rest is the token.
  sessoes_.erase(req.get_header_value("Authorization").substr(7));
  responderVazio(res);
}

void Servico::listarServidores(const httplib::Request& req, httplib::Response& res) {
  if (!assinante(req, res)) return;
  RespostaServidores r;
  for (const auto& s : servidores_) {
    // Starts a new group when the country differs from the previous entry's, so entries of one
    // country must stand together in servidores_. The present order BR, BR, BR, PT, US gives three
    // groups; a BR entry after PT would list Brazil twice.
    if (r.paises.empty() || r.paises.back().pais != s.paisDaLista) r.paises.push_back({s.paisDaLista, {}});
    r.paises.back().cidades.push_back({s.id, s.pais, s.cidade, s.endereco, s.rede, s.peso});
  }
  responderJson(res, 200, comum::json::Codificar(r));
}

void Servico::listarAparelhos(const httplib::Request& req, httplib::Response& res) {
  auto email = autenticar(req, res);
  if (!email) return;
  RespostaAparelhos r;
  for (const auto& a : aparelhos_) {
    if (a.email == *email) r.aparelhos.push_back({a.id, a.nome, a.plataforma, a.status, "propria"});
  }
  responderJson(res, 200, comum::json::Codificar(r));
}

std::optional<std::uint32_t> Servico::proximoEndereco() const {
  // A /24 gives 256, so the search runs from .2 to .254.
  std::uint32_t tamanho = std::uint32_t{1} << (32 - prefixo_);
  // .0 is the network, +1 the server, the last one broadcast.
  for (std::uint32_t e = rede_ + 2; e < rede_ + tamanho - 1; ++e) {
    // The lowest address not held by an active device is taken; one that belonged to a removed
    // device can be given out again.
    bool usado = std::any_of(aparelhos_.begin(), aparelhos_.end(),
                             [&](const Aparelho& a) { return a.status != "removido" && a.endereco == e; });
    if (!usado) return e;
  }
  return std::nullopt;
}

// With an address the key becomes a peer, or has its allowed address replaced; without one the
// peer is removed. When no interface is configured it succeeds without doing anything, so the rest
// of the API works without WireGuard.
comum::Resultado<void> Servico::wgPeer(const std::string& chave, std::optional<std::uint32_t> endereco) {
  if (opcoes_.wgInterface.empty()) return {};
  std::vector<std::string> args(opcoes_.wgComando.begin() + 1, opcoes_.wgComando.end());
  args.insert(args.end(), {"set", opcoes_.wgInterface, "peer", chave});
  if (endereco) {
    // /32 lets the peer send from, and receive at, its own tunnel address only.
    args.insert(args.end(), {"allowed-ips", textoEndereco(*endereco) + "/32"});
  } else {
    args.push_back("remove");
  }
  auto r = executor_("", opcoes_.wgComando.front(), args);
  if (!r.Ok()) {
    return comum::Falha(comum::Erro::ComCausa(
        fmt::format("wg set {}: {} ({})", opcoes_.wgInterface, r.erro->Texto(), comum::Aparar(r.saida)), *r.erro));
  }
  return {};
}

void Servico::registrarAparelho(const httplib::Request& req, httplib::Response& res) {
  auto email = assinante(req, res);
  if (!email) return;
  auto corpo = comum::json::Decodificar<CorpoAparelho>(req.body);
  if (!corpo) return responderErro(res, 400, "corpo_invalido");
  if (!chaveValida(corpo->chavePublica)) return responderErro(res, 400, "chave_publica_invalida");
  if (comum::Aparar(corpo->nome).empty()) return responderErro(res, 400, "nome_invalido");

  auto ativo = [](const Aparelho& a) { return a.status != "removido"; };
  Aparelho* alvo = nullptr;
  // An identifier that is unknown, removed or from another account leaves alvo null, and the
  // request goes on as if none had been sent.
  if (!corpo->aparelhoId.empty()) {
    for (auto& a : aparelhos_) {
      if (a.id == corpo->aparelhoId && a.email == *email && ativo(a)) alvo = &a;
    }
  }
  // Whoever else holds this key: another account (refused) or, without the identifier, this
  // same computer registering again (answered with its own device).
  for (auto& a : aparelhos_) {
    if (!ativo(a) || a.chave != corpo->chavePublica || &a == alvo) continue;
    // A non-null alvo here means that two devices would end up with one key. WireGuard knows peers
    // by key, so the second would take over the first one's address.
    if (a.email != *email || alvo != nullptr) return responderErro(res, 409, "chave_publica_em_uso");
    alvo = &a;
  }

  if (alvo != nullptr) {
    // With a new key the old peer is taken out first, since wg would otherwise keep both. A
    // failure is only logged and does not stop the update.
    if (alvo->chave != corpo->chavePublica) {
      if (auto r = wgPeer(alvo->chave, std::nullopt); !r) registrar(r.error().Texto());
    }
    // Set again even when nothing changed: the WireGuard server may have been restarted.
    if (auto r = wgPeer(corpo->chavePublica, alvo->endereco); !r) {
      registrar(r.error().Texto());
      return responderErro(res, 500, "falha_no_servidor_vpn");
    }
    // The record changes only after wg accepted the key, and the device keeps its identifier and
    // address.
    alvo->chave = corpo->chavePublica;
    alvo->nome = corpo->nome;
    alvo->plataforma = corpo->plataforma;
    registrar(fmt::format("aparelho {} atualizado ({})", alvo->id, textoEndereco(alvo->endereco)));
    return responderJson(res, 200, comum::json::Codificar(RespostaId{alvo->id}));
  }

  // Only a new device reaches this count; an update returned above, so an account at its limit can
  // still change a key or a name. With a limit of 3 the fourth device is refused.
  auto quantos = std::count_if(aparelhos_.begin(), aparelhos_.end(),
                               [&](const Aparelho& a) { return a.email == *email && ativo(a); });
  if (quantos >= opcoes_.limiteAparelhos) {
    return responderErro(res, 409, "limite_de_aparelhos", opcoes_.limiteAparelhos);
  }
  auto endereco = proximoEndereco();
  if (!endereco) return responderErro(res, 503, "sem_enderecos_livres");
  // wg comes before the list: if it fails nothing has been stored and the address stays free.
  if (auto r = wgPeer(corpo->chavePublica, *endereco); !r) {
    registrar(r.error().Texto());
    return responderErro(res, 500, "falha_no_servidor_vpn");
  }
  Aparelho novo{"ap-" + Aleatorio(8), *email, corpo->nome, corpo->plataforma, "ativo", corpo->chavePublica, *endereco};
  aparelhos_.push_back(novo);
  registrar(fmt::format("aparelho {} registrado para {} ({})", novo.id, comum::citar(*email), textoEndereco(*endereco)));
  responderJson(res, 200, comum::json::Codificar(RespostaId{novo.id}));
}

void Servico::configuracao(const httplib::Request& req, httplib::Response& res) {
  auto email = assinante(req, res);
  if (!email) return;
  // matches[0] is the whole path; group 1 is the device identifier from the route's pattern.
  const std::string id = req.matches[1];
  // A device of another account gets the same 404 as one that does not exist, so the answer does
  // not reveal it.
  auto ap = std::find_if(aparelhos_.begin(), aparelhos_.end(),
                         [&](const Aparelho& a) { return a.id == id && a.email == *email && a.status != "removido"; });
  if (ap == aparelhos_.end()) return responderErro(res, 404, "aparelho_nao_encontrado");
  const std::string servidorId = req.get_param_value("servidor");
  auto s = std::find_if(servidores_.begin(), servidores_.end(), [&](const Servidor& x) { return x.id == servidorId; });
  if (s == servidores_.end()) return responderErro(res, 404, "servidor_nao_encontrado");

  // Every server of the list leads to the one real WireGuard server of this machine.
  RespostaConfiguracao r;
  r.conteudo = fmt::format(
      "[Interface]\n"
      "Address = {}/32\n"
      "DNS = {}\n"
      "\n"
      "[Peer]\n"
      "PublicKey = {}\n"
      "AllowedIPs = 0.0.0.0/0\n"
      "Endpoint = {}\n"
      "PersistentKeepalive = 25\n",
      textoEndereco(ap->endereco), opcoes_.dns, opcoes_.chavePublicaServidor, opcoes_.endpoint);
  // The Rio entry has no country of its own, so "BR" is taken from the list it appears under.
  r.servidor = {s->pais.empty() ? s->paisDaLista : s->pais, s->cidade, s->endereco};
  responderJson(res, 200, comum::json::Codificar(r));
}

}  // namespace servicolocal
