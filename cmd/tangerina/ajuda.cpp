#include "cliente.hpp"

namespace tangerina {

const std::string_view textoDeAjuda =
    "Tangerina VPN — conexão com IP brasileiro.\n"
    "\n"
    "Uso:\n"
    "  tangerina <comando> [opções]\n"
    "\n"
    "Comandos:\n"
    "  entrar        entra na sua conta, com um código enviado por e-mail\n"
    "  conectar      liga a VPN\n"
    "  desconectar   desliga a VPN\n"
    "  status        mostra como está a conexão\n"
    "  servidores    lista os servidores disponíveis\n"
    "  sair          sai da conta neste computador\n"
    "\n"
    "Opções:\n"
    "  --json        devolve a resposta em JSON, para usar em script\n"
    "  --ajuda       mostra esta ajuda\n"
    "\n"
    "Exemplos:\n"
    "  tangerina entrar\n"
    "  tangerina conectar\n"
    "  tangerina conectar --servidor br3\n"
    "  tangerina status --json\n";

}  // namespace tangerina
