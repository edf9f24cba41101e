#!/usr/bin/env python3
"""Writes a base class per WebView2 interface whose methods all answer E_NOTIMPL.

The tests' fake objects derive from these and override what the shell calls, so every fake
has the SDK's own method table: the classes are read off the SDK's WebView2.h, never typed
by hand.

    generate_webview2_stubs.py WebView2.h output.hpp ICoreWebView2 ICoreWebView2Controller ...
"""
import re
import sys


def interfaces(header_text):
    """name -> (base, [(method, parameters)]) for each interface's C++ declaration."""
    found = {}
    pattern = re.compile(
        r'MIDL_INTERFACE\("[^"]+"\)\s*\n\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n\s*\};',
        re.S)
    method = re.compile(
        r'virtual\s+(?:/\*.*?\*/\s*)?HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\((.*?)\)\s*=\s*0;', re.S)
    for name, base, body in pattern.findall(header_text):
        methods = []
        for method_name, parameters in method.findall(body):
            parameters = re.sub(r'/\*.*?\*/', ' ', parameters, flags=re.S)
            parameters = ' '.join(parameters.split())
            methods.append((method_name, parameters))
        found[name] = (base, methods)
    return found


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    source, output, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(source, encoding='utf-8', errors='replace') as f:
        declared = interfaces(f.read())
    lines = [
        '#pragma once',
        '// Generated from the SDK\'s WebView2.h by generate_webview2_stubs.py; do not edit.',
        '#pragma GCC system_header',
        '',
        '#include "webview2_sdk.hpp"',
        '',
    ]
    for name in wanted:
        if name not in declared:
            sys.exit(f'{name} is not declared in {source}')
        chain = []
        current = name
        while current in declared:
            chain.append(current)
            current = declared[current][0]
        if current != 'IUnknown':
            sys.exit(f'{name} does not derive from IUnknown through interfaces of {source}')
        lines.append(f'class {name}Stub : public {name} {{')
        lines.append('  public:')
        lines.append(f'    using Interface = {name};')
        for interface in reversed(chain):
            for method_name, parameters in declared[interface][1]:
                lines.append(f'    HRESULT STDMETHODCALLTYPE {method_name}({parameters}) override '
                             '{ return E_NOTIMPL; }')
        lines.append('};')
        lines.append('')
    with open(output, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))


if __name__ == '__main__':
    main()
