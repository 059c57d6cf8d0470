#include "push/token.h"

const char *
push_token(char (&token)[push_token_size], size_t n)
{
	if (n >= sizeof(token))
		return "holds more than a token";
	while (n > 0 && (token[n - 1] == '\n' || token[n - 1] == '\r'))
		n--;
	if (n == 0)
		return "holds no token";
	/* It goes into a request's head and a client's configuration as it is. */
	for (size_t i = 0; i < n; i++)
		if (static_cast<unsigned char>(token[i]) <= ' ' || token[i] == 0x7f)
			return "the token is not one line of printable characters";
	token[n] = '\0';
	return nullptr;
}
