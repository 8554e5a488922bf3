// servico-local: the service's API on this machine, for development, the end-to-end runs and
// the demonstration. See `servico-local --ajuda`.

#include <getopt.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "certificado.hpp"
#include "servico.hpp"

namespace {

constexpr const char* kAjuda = R"(uso: servico-local [opções]
  --escutar ENDEREÇO          endereço de escuta (127.0.0.1)
  --porta N                   porta (8443; 0 escolhe uma livre)
  --http                      HTTP simples em vez de HTTPS
  --certificado ARQ           onde gravar o certificado gerado (PEM), para os clientes confiarem nele
  --nome NOME                 nome ou endereço no certificado (repetível; padrão: o de --escutar)
  --caixa-de-saida ARQ        onde os códigos de login "enviados por e-mail" são gravados
  --endpoint HOST:PORTA       endpoint do servidor WireGuard nas configurações (obrigatório)
  --wg-interface NOME         interface WireGuard que recebe os aparelhos como peers
  --wg-comando "CMD ARGS"     comando do wg (padrão "wg"; ex.: "ip netns exec srv wg")
  --chave-servidor CHAVE      chave pública do servidor (padrão: lida com wg show)
  --rede-tunel CIDR           rede do túnel (10.78.0.0/24)
  --dns ENDEREÇO              resolvedor nas configurações (padrão: o primeiro endereço da rede)
  --limite-aparelhos N        aparelhos por conta (3)
  --sem-assinatura E-MAIL     conta sem assinatura (repetível)
  --admin-token-arquivo ARQ   liga /_admin/*, com um segredo novo gravado em ARQ
  --pronto ARQ                grava a porta em ARQ quando já estiver escutando
)";

// Also handed to the service as its log, so it can run on several server threads at once;
// localtime_r writes to a local tm instead of the shared one localtime uses.
void registrar(const std::string& texto) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char quando[32];
  std::strftime(quando, sizeof quando, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "servico-local: %s %s\n", quando, texto.c_str());
}

// Splits at spaces and tabs, with runs counting as one separator and no support for quotes: "ip
// netns exec srv wg" gives five words. Blank text gives an empty list, which Servico::Novo
// refuses.
std::vector<std::string> palavras(const std::string& texto) {
  std::vector<std::string> r;
  std::string atual;
  for (char c : texto) {
    if (c == ' ' || c == '\t') {
      if (!atual.empty()) r.push_back(std::move(atual));
      // A moved-from string holds an unspecified value, so it is cleared before the next word is
      // gathered.
      atual.clear();
    } else {
      atual += c;
    }
  }
  if (!atual.empty()) r.push_back(std::move(atual));
  return r;
}

// Accepts the text only if all of it is a number within the limits: "80x", an empty string and a
// value too big for long all fail. On failure destino keeps what it had, so a default survives.
bool numero(const char* texto, long minimo, long maximo, long& destino) {
  char* fim = nullptr;
  errno = 0;
  long v = std::strtol(texto, &fim, 10);
  if (errno != 0 || fim == texto || *fim != '\0' || v < minimo || v > maximo) return false;
  destino = v;
  return true;
}

// Status 1 means that start-up failed; mistakes in the command line return 2 from main instead.
int falhar(const std::string& texto) {
  registrar(texto);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  servicolocal::Opcoes opcoes;
  std::string escutar = "127.0.0.1", certificado, arquivoAdmin, pronto;
  std::vector<std::string> nomes;
  long porta = 8443;
  bool http = false;

  // The values start at 1000 so that none can equal a character getopt_long returns, such as 'h'
  // (104) or '?' for an unknown option.
  enum { HTTP = 1000, CERT, NOME, CAIXA, ENDPOINT, WGIF, WGCMD, CHAVE, REDE, DNS, LIMITE, SEMASS, ADMIN, PRONTO, PORTA,
         ESCUTAR, AJUDA };
  static const option longas[] = {
      {"escutar", required_argument, nullptr, ESCUTAR},
      {"porta", required_argument, nullptr, PORTA},
      {"http", no_argument, nullptr, HTTP},
      {"certificado", required_argument, nullptr, CERT},
      {"nome", required_argument, nullptr, NOME},
      {"caixa-de-saida", required_argument, nullptr, CAIXA},
      {"endpoint", required_argument, nullptr, ENDPOINT},
      {"wg-interface", required_argument, nullptr, WGIF},
      {"wg-comando", required_argument, nullptr, WGCMD},
      {"chave-servidor", required_argument, nullptr, CHAVE},
      {"rede-tunel", required_argument, nullptr, REDE},
      {"dns", required_argument, nullptr, DNS},
      {"limite-aparelhos", required_argument, nullptr, LIMITE},
      {"sem-assinatura", required_argument, nullptr, SEMASS},
      {"admin-token-arquivo", required_argument, nullptr, ADMIN},
      {"pronto", required_argument, nullptr, PRONTO},
      {"ajuda", no_argument, nullptr, AJUDA},
      {"help", no_argument, nullptr, AJUDA},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "h", longas, nullptr)) != -1) {
    long n = 0;
    switch (c) {
      case ESCUTAR: escutar = optarg; break;
      case PORTA:
        // Zero is accepted here and later means any free port. The comma expression prints the
        // message and then returns 2.
        if (!numero(optarg, 0, 65535, porta)) return std::fprintf(stderr, "servico-local: porta inválida\n"), 2;
        break;
      case HTTP: http = true; break;
      case CERT: certificado = optarg; break;
      case NOME: nomes.push_back(optarg); break;
      case CAIXA: opcoes.caixaDeSaida = optarg; break;
      case ENDPOINT: opcoes.endpoint = optarg; break;
      case WGIF: opcoes.wgInterface = optarg; break;
      case WGCMD: opcoes.wgComando = palavras(optarg); break;
      case CHAVE: opcoes.chavePublicaServidor = optarg; break;
      case REDE: opcoes.redeTunel = optarg; break;
      case DNS: opcoes.dns = optarg; break;
      case LIMITE:
        if (!numero(optarg, 0, 1000000, n)) return std::fprintf(stderr, "servico-local: limite inválido\n"), 2;
        opcoes.limiteAparelhos = n;
        break;
      case SEMASS: opcoes.semAssinatura.insert(comum::Minusculas(comum::Aparar(optarg))); break;
      case ADMIN: arquivoAdmin = optarg; break;
      case PRONTO: pronto = optarg; break;
      case AJUDA:
      case 'h': std::fputs(kAjuda, stdout); return 0;
      default: std::fputs(kAjuda, stderr); return 2;
    }
  }
  // getopt_long leaves optind at the first word that is not an option, so a stray argument is
  // refused instead of ignored.
  if (optind != argc) return std::fputs(kAjuda, stderr), 2;
  // The certificate is new at each start, so without a file to read it from no client could come
  // to trust it.
  if (!http && certificado.empty()) {
    std::fprintf(stderr, "servico-local: HTTPS precisa de --certificado (ou use --http)\n");
    return 2;
  }
  // The token must be in opcoes before the service is built, because Instalar adds the admin
  // routes only when it is not empty. Its 24 random bytes become 48 hexadecimal digits, and the
  // file is readable by its owner alone.
  if (!arquivoAdmin.empty()) {
    opcoes.tokenAdmin = servicolocal::Aleatorio(24);
    if (auto r = comum::SubstituirArquivo(arquivoAdmin, opcoes.tokenAdmin + "\n", 0600); !r) {
      return falhar("segredo do admin: " + r.error().Texto());
    }
  }

  // Signals are blocked before any thread starts and taken by one thread with sigwait.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGTERM);
  sigaddset(&sinais, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  // Checks the options and may run wg to read the server's key, so a bad set-up ends the program
  // before a port is taken.
  auto servico = servicolocal::Servico::Novo(opcoes, comum::ExecutorReal, registrar);
  if (!servico) return falhar(servico.error().Texto());

  std::unique_ptr<httplib::Server> servidor;
  if (http) {
    servidor = std::make_unique<httplib::Server>();
  } else {
    // Clients compare the address they dialled with the names in the certificate, so the listening
    // address is the natural default.
    if (nomes.empty()) nomes.push_back(escutar);
    auto cert = servicolocal::GerarCertificado(nomes);
    if (!cert) return falhar(cert.error().Texto());
    if (auto r = comum::SubstituirArquivo(certificado, cert->pem, 0644); !r) return falhar(r.error().Texto());
    auto ssl = std::make_unique<httplib::SSLServer>(cert->cert.get(), cert->chave.get());
    if (!ssl->is_valid()) return falhar("o servidor HTTPS não aceitou o certificado");
    servidor = std::move(ssl);
  }
  // A response goes out as several writes (head, then body); with Nagle's algorithm the body
  // would wait for the client's delayed acknowledgement of the head, some 40 ms per call.
  servidor->set_tcp_nodelay(true);
  (*servico)->Instalar(*servidor);

  // The two calls report differently: bind_to_any_port returns the port it got or a negative
  // number, bind_to_port only true or false. Both are brought to one form, the real port or -1.
  // With porta 8443 a successful bind gives 8443; with 0 the system picks the number.
  int portaReal = porta == 0 ? servidor->bind_to_any_port(escutar) : (servidor->bind_to_port(escutar, static_cast<int>(porta)) ? static_cast<int>(porta) : -1);
  if (portaReal <= 0) return falhar(fmt::format("não consegui escutar em {}:{}", escutar, porta));
  registrar(fmt::format("escutando em {}://{}:{}", http ? "http" : "https", escutar, portaReal));
  // Written only after the bind succeeded and with the real port, so a script that passed --porta
  // 0 both learns the number and knows when it may connect.
  if (!pronto.empty()) {
    if (auto r = comum::SubstituirArquivo(pronto, fmt::format("{}\n", portaReal), 0644); !r) return falhar(r.error().Texto());
  }

  // The signals are blocked in all threads, so they stay pending until sigwait takes one here.
  // stop() then makes listen_after_bind return in main, which ends the program normally. The
  // thread is detached because nothing waits for it.
  std::thread([&servidor, sinais] {
    int sinal = 0;
    sigwait(&sinais, &sinal);
    servidor->stop();
  }).detach();
  servidor->listen_after_bind();
  registrar("parado");
  return 0;
}
