#!/usr/bin/env python3
# Writes the replacement regex of rule 933180 in crs/rx.tsv (one line, to
# standard output).  crs_rx_test checks that the table holds what this prints.
#
# Every match of the shipped regex ends at the last ")" of the subject, so a
# start matches when the earliest "(" it can reach comes before it.  The items
# between the variable and that "(" ([...], {...}, /*...*/) may hold one
# another's closing characters: a small machine over which kinds are open
# (B, C, M) finds the first "(", and a failure that proves no later start can
# match commits.
CL={'B':r'\]','C':r'\}','M':r'\*/'}
OP={'B':r'\[','C':r'\{','M':r'/\*'}
T3='BCM'
NAME=r'[a-zA-Z_\x7f-\xff][a-zA-Z0-9_\x7f-\xff]*+'
def cl(X): return '(?:'+'|'.join(CL[t] for t in T3 if t in X)+')'
def marks(X): return '(?=[(#]|//'+''.join('|'+OP[t] for t in T3 if t not in X)+')'
def dispatch(X):
    s=r'(?:\(|(?:#|//)[^(]*+\('
    for t in T3:
        if t not in X: s+='|'+OP[t]+enter(t,X+t)
    return s+')'
def enter(T,X):
    X=''.join(t for t in T3 if t in X)
    if T=='M':
        return '(?>.*?'+cl(X)+r'\s*+'+marks(X)+')'+dispatch(X)
    rest=''.join(t for t in X if t!=T)
    first=(cl(rest)+r'\s*+'+marks(X)+'|') if rest else ''
    return '(?>'+first+'..*?'+cl(X)+r'\s*+'+marks(X)+')'+dispatch(X)
DIRECT=r'\((?:.*\)|(*COMMIT)(*FAIL))|(?:#|//)(?:[^(]*+\(.*\)|(*COMMIT)(*FAIL))'
def opener(T,K):   # after the opener of the first item
    return '(?:(?>'+enter(T,T)+r').*\)|'+fwd(K+T)+')'
def fwd(K):
    if not all(t in K for t in T3) or True:
        pass
    head=r'\$++(?:'+NAME+r'\s*+'+marks(K)+(r'|\s*+(?=\{)' if 'C' not in K else '')+')'
    s='(?:(?>.*?(?<!\\$)\\K'+head+')(?:'+DIRECT
    for t in T3:
        if t not in K: s+='|'+OP[t]+opener(t,K)
    return s+'|(*COMMIT)(*FAIL))|(*COMMIT)(*FAIL))'
top=r'(?<!\$)\$++(?:'+NAME+r'\s*+(?:'+DIRECT+''.join('|'+OP[t]+opener(t,'') for t in T3)+r')|\s*+\{'+opener('C','')+')'
print(top)
