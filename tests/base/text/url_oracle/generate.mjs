// Builds the URL parser's test table from node's own `URL`, which follows the
// WHATWG URL Standard. Run with node 20 or later:
//
//     node tests/base/text/url_oracle/generate.mjs > tests/base/text/url_oracle/cases.json
//
// The table is checked in; url_oracle_test.cpp compares our parser with it.

const handWritten = [
  // Proxy addresses as users type them, and their normalised forms.
  'http://10.0.0.5:3128', 'HTTP://PROXY.EXAMPLE.COM:3128/', 'https://10.0.0.5:8443', 'http://',
  'http://user:secret@proxy.lan:3128', 'http://user@proxy.lan:3128', 'http://:secret@proxy.lan',
  'http://user:@proxy.lan', 'http://@proxy.lan', 'http://user:pa:ss@h', 'http://a@b@c/', 'http://us er:p@ss@h/',
  'http://user%40corp:p%3Ass@proxy:80', 'https://u:p@h:443/', 'http://u:p@[::1]:3128', 'http://[fe80::1%25eth0]/',
  'socks5://10.0.0.5:1080', 'socks5://user:pw@h:1', 'ftp://h:21/', 'ftp://h:2121/x', 'ws://h:80/', 'wss://h:443/',
  'proxy:', 'proxy:3128', 'localhost:3128', '10.0.0.5:3128', 'user:secret@host:3128', 'a:b@c:3128',
  // No scheme at all.
  '', ' ', '//host/', '/path', 'host', '3128', '?q', '#f', ':', '://host', '1http://x', '-x:y', '+x:y', 'x+y-z.w:q',
  // White space and controls around and inside.
  '  http://h/  ', '\thttp://h/\n', 'ht\ttp://h/', 'http://h\n/', 'http://h/a b', 'http://h/a\tb', '\u0000http://h/\u001f',
  'http://h/\u0001', 'http://h/?\u0001', 'http://h/#\u0001', 'http://h\u0001/', 'http://h\u007f/', 'http://h /',
  'http://h\u00a0/', '\u00a0http://h/',
  // Hosts.
  'http://EXAMPLE.com/', 'http://example.com./', 'http://example..com/', 'http://.example.com/', 'http://a.b.c.d.e/',
  'http://ex%41mple.com/', 'http://ex%2Eample/', 'http://ex%2fample/', 'http://%zz/', 'http://a%/', 'http://a%25/',
  'http://a_b/', 'http://a-b-/', 'http://-a/', 'http://a--b/', 'http://ab--c/', 'http://xn--/', 'http://xn--a/',
  'http://xn--nxasmq6b/', 'http://XN--NXASMQ6B/', 'http://xn--ls8h/', 'http://münchen.de/', 'http://MÜNCHEN.DE/',
  'http://faß.de/', 'http://βόλος.com/', 'http://日本語.jp/', 'http://example。com/', 'http://example．com/',
  'http://ｅｘａｍｐｌｅ.com/', 'http://☃.net/', 'http://💩.la/', 'http://a\u200db/', 'http://\u0627\u0644a/',
  'http://\u05d0\u05d1/', 'http://\u0661\u0662.\u06f1/', 'http://\ufffd/', 'http://%ef%bf%bd/', 'http://%c3%a9/', 'http://%c3/',
  'http://a<b/', 'http://a>b/', 'http://a^b/', 'http://a|b/', 'http://a[b/', 'http://a]b/', 'http://a\\b/', 'http://a"b/',
  'http://a`b/', 'http://a{b/', 'http://a}b/', 'http://a*b/', 'http://a!b/', 'http://a$b/', "http://a'b/", 'http://a(b)/',
  'http://a+b/', 'http://a,b/', 'http://a;b/', 'http://a=b/', 'http://a~b/', 'http://a&b/',
  'foo://a<b/', 'foo://a%b/', 'foo://a^b/', 'foo://a b/', 'foo://a|b/', 'foo://a\u0001b/', 'foo://a\u007fb/', 'foo://ä/',
  'foo://EXAMPLE/', 'foo://%41/', 'foo://[::1]/', 'foo://[1:2]/', 'foo://1.2.3.4/', 'foo://0x7f.1/',
  // IPv4.
  'http://127.0.0.1/', 'http://127.1/', 'http://127.0.1/', 'http://2130706433/', 'http://0x7f000001/', 'http://0x7F.1/',
  'http://0177.0.0.1/', 'http://00/', 'http://0x/', 'http://0X/', 'http://0x.0x.0/', 'http://1.2.3.4./', 'http://1.2.3.4../',
  'http://1.2.3.4.5/', 'http://256.0.0.1/', 'http://1.256/', 'http://1.2.65536/', 'http://1.2.3.256/', 'http://4294967295/',
  'http://4294967296/', 'http://0xffffffff/', 'http://0x100000000/', 'http://1.2.3.09/', 'http://08/', 'http://0x1g/',
  'http://1.2.3.4a/', 'http://a.1.2.3/', 'http://1.2.3.x/', 'http://example.123/', 'http://example.0x1/', 'http://1..2/',
  'http://.1/', 'http://999999999999999999999/', 'http://0.0.0.0/', 'http://%31%32%37.0.0.1/', 'http://１２７.0.0.1/',
  // IPv6.
  'http://[::1]/', 'http://[::]/', 'http://[0:0:0:0:0:0:0:1]/', 'http://[1:0:0:0:0:0:0:0]/', 'http://[1:0:0:1:0:0:0:1]/',
  'http://[1:0:0:2:0:0:0:0]/', 'http://[0:0:1:0:0:1:0:0]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7:8:9]/',
  'http://[1:2:3:4:5:6:7]/', 'http://[1::2::3]/', 'http://[:1]/', 'http://[1:]/', 'http://[::ffff:192.168.0.1]/',
  'http://[::ffff:192.168.0]/', 'http://[::ffff:192.168.0.1.2]/', 'http://[::ffff:192.168.00.1]/', 'http://[::ffff:256.0.0.1]/',
  'http://[::1.2.3.4]/', 'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/', 'http://[FEDC:BA98::3210]/',
  'http://[0001:0002::0003]/', 'http://[12345::]/', 'http://[g::]/', 'http://[::1]:3128/', 'http://[::1]:80/',
  'http://[::1/', 'http://::1]/', 'http://[]/', 'http://[::1]x/', 'http://[::%31]/', 'http://[1:0::]/',
  // Ports.
  'http://h:80/', 'http://h:080/', 'http://h:8080/', 'http://h:0/', 'http://h:65535/', 'http://h:65536/', 'http://h:99999999999/',
  'http://h:/', 'http://h:a/', 'http://h:8a/', 'http://h:-1/', 'http://h: 80/', 'http://h:80 /', 'https://h:443/',
  'https://h:80/', 'ws://h:443/', 'wss://h:443/', 'ftp://h:21/', 'foo://h:80/', 'foo://h:/', 'foo://h:65536/', 'http://:80/',
  'http://h:80:80/', 'http://h:3128?x', 'http://h:3128#x', 'http://h:3128\\x',
  // Slashes and backslashes.
  'http:h/', 'http:/h/', 'http:///h/', 'http:////h/', 'http:\\\\h\\p\\q', 'http:\\/h/', 'https:h', 'foo:\\\\h\\p',
  'foo:/h', 'foo://h', 'foo:///h', 'foo:////h', 'foo://', 'foo:///', 'foo:', 'foo:/', 'foo://@h', 'foo://u@', 'http://u@/',
  'http://@/', 'http://:@h/', 'http:/', 'http:', 'https://', 'http:?', 'http:#', 'http:/?', 'http:///',
  // Paths.
  'http://h/a/./b', 'http://h/a/../b', 'http://h/a/b/..', 'http://h/a/b/.', 'http://h/../a', 'http://h/./', 'http://h/..',
  'http://h/a/%2e/b', 'http://h/a/%2E%2e/b', 'http://h/a/.%2e/b', 'http://h/a/%2e./b', 'http://h/a/..%2f/b', 'http://h/a//b',
  'http://h/a\\b', 'http://h/%', 'http://h/%zz', 'http://h/%41', 'http://h/é', 'http://h/😀', 'http://h/"<>`{}',
  'http://h/^|', "http://h/'", 'http://h/[]', 'http://h/a;b=c', 'http://h/~a', 'foo://h/a/../b', 'foo://h/a\\b',
  'foo:/a/../b', 'foo:/.//p', 'foo:/..//p', 'foo:/a/..//p', 'foo://h/..', 'foo:a/../b', 'foo:a b', 'foo:a b ', 'foo:a b #x',
  'foo:a b ?x', 'foo:é', 'foo:a\u0001b', 'foo:a%20b', 'mailto:User@Example.COM', 'javascript:alert(1)',
  'data:text/plain,hello world', 'urn:isbn:0451450523', 'about:blank', 'blob:http://h/uuid', 'view-source:http://h/',
  // Queries and fragments.
  'http://h/?a=b&c=d', 'http://h/?', 'http://h/?#', 'http://h/#', 'http://h/?a b', "http://h/?a'b", "foo://h/?a'b",
  'http://h/?a"b<c>d', 'http://h/?é', 'http://h/?%', 'http://h/?a#b#c', 'http://h/#a b', 'http://h/#a`b', 'http://h/#é',
  'http://h/#a#b', 'http://h/#"<>', 'http://h/?a\\b', 'http://h/?{}|^', 'http://h?x', 'http://h#x', 'http://h/?\u0000',
  // Credentials and their encoding.
  'http://user:pass@h/', 'http://us%er:pa%ss@h/', 'http://ü:ß@h/', 'http://u;v:w=x@h/', 'http://u[v]:w@h/', 'http://u{}:w@h/',
  'http://u^:w@h/', 'http://u|:w@h/', 'http://u`:w@h/', 'http://u":w@h/', "http://u':w@h/", 'http://u/v@h/',
  'http://u?v@h/', 'http://u#v@h/', 'http://u\\v@h/', 'http://::@h/', 'http://:@:@h/', 'http://a:b:c@h/', 'http://@@h/',
  'http://a@@h/', 'foo://u:p@h/', 'foo://u:p@/',
  // Files.
  'file:///C:/x', 'file:///c|/x', 'file://C:/x', 'file:C:/x', 'file:c|/x', 'file:/c:/x', 'file://localhost/x',
  'file://LOCALHOST/x', 'file://host/x', 'file://host/C:/x', 'file:///', 'file://', 'file:', 'file:x', 'file:/x',
  'file:////x', 'file:///x/../../..', 'file:///C:/../..', 'file:///C:/..', 'file://[::1]/x', 'file://1.2.3.4/x',
  'file://h%41/x', 'file://h:80/x', 'file:\\\\h\\x', 'file:///x?q#f', 'FILE:///x', 'file:///x y', 'file:///C:',
  'file:C|', 'file:///a:/b:/', 'file://ab/c:/x',
];

// Combinations of the parts where most parser branches meet.
const schemes = ['http', 'HTTPS', 'ftp', 'wss', 'foo', 'socks5'];
const authorities = ['h', 'H.Example', 'u:p@h', '1.2.3.4', '[::1]', 'h:81', 'h:443', 'xn--nxasmq6b', 'ünï', '', '0x10'];
const rests = ['', '/', '/a/../b', '?q=1', '#frag', '/p?q#f', '\\x'];
const combined = [];
for (const scheme of schemes)
  for (const authority of authorities)
    for (const rest of rests)
      if ((authorities.indexOf(authority) + rests.indexOf(rest) + schemes.indexOf(scheme)) % 3 === 0)
        combined.push(`${scheme}://${authority}${rest}`);

const seen = new Set();
const cases = [];
for (const input of [...handWritten, ...combined]) {
  if (seen.has(input))
    continue;
  seen.add(input);
  let url;
  try {
    url = new URL(input);
  } catch {
    cases.push({ input, failure: true });
    continue;
  }
  cases.push({
    input,
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
  });
}

process.stdout.write(JSON.stringify({ generator: `node ${process.version}`, cases }, null, 1) + '\n');
