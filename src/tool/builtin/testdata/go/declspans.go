// Command declspans prints, for each Go file named on its command line, either the parse error
// or the file's top-level declarations, one JSON object per file and line. Built and run by the
// tests of the Go source reader.
package main

import (
	"encoding/json"
	"fmt"
	"go/ast"
	"go/parser"
	"go/token"
	"os"
)

type symbol struct {
	Name     string   `json:"name"`
	Kind     string   `json:"kind"`
	Parent   string   `json:"parent"`
	Line     int      `json:"line"`
	Start    int      `json:"start"`
	DocStart int      `json:"doc"`
	End      int      `json:"end"`
	Siblings []string `json:"siblings"`
}

type result struct {
	Error   bool     `json:"error"`
	Symbols []symbol `json:"symbols"`
}

func main() {
	enc := json.NewEncoder(os.Stdout)
	for _, path := range os.Args[1:] {
		fset := token.NewFileSet()
		f, err := parser.ParseFile(fset, path, nil, parser.ParseComments)
		if err != nil {
			enc.Encode(result{Error: true, Symbols: []symbol{}})
			continue
		}
		off := func(p token.Pos) int { return fset.Position(p).Offset }
		doc := func(g *ast.CommentGroup) int {
			if g == nil {
				return -1
			}
			return off(g.Pos())
		}
		syms := []symbol{}
		for _, d := range f.Decls {
			switch d := d.(type) {
			case *ast.FuncDecl:
				s := symbol{Name: d.Name.Name, Kind: "func", Line: fset.Position(d.Pos()).Line,
					Start: off(d.Pos()), DocStart: doc(d.Doc), End: off(d.End()), Siblings: []string{}}
				if d.Recv != nil && len(d.Recv.List) > 0 {
					s.Kind = "method"
					switch t := d.Recv.List[0].Type.(type) {
					case *ast.Ident:
						s.Parent = t.Name
					case *ast.StarExpr:
						if id, ok := t.X.(*ast.Ident); ok {
							s.Parent = id.Name
						}
					}
				}
				syms = append(syms, s)
			case *ast.GenDecl:
				for _, spec := range d.Specs {
					switch sp := spec.(type) {
					case *ast.TypeSpec:
						g := sp.Doc
						if g == nil && d.Lparen == 0 {
							g = d.Doc
						}
						kind := "type"
						if _, ok := sp.Type.(*ast.InterfaceType); ok {
							kind = "interface"
						}
						syms = append(syms, symbol{Name: sp.Name.Name, Kind: kind,
							Line: fset.Position(sp.Name.Pos()).Line, Start: off(sp.Name.Pos()),
							DocStart: doc(g), End: off(sp.Type.End()), Siblings: []string{}})
					case *ast.ValueSpec:
						g := sp.Doc
						if g == nil && d.Lparen == 0 {
							g = d.Doc
						}
						kind := "var"
						if d.Tok == token.CONST {
							kind = "const"
						}
						names := []string{}
						for _, n := range sp.Names {
							names = append(names, n.Name)
						}
						for _, n := range sp.Names {
							syms = append(syms, symbol{Name: n.Name, Kind: kind,
								Line: fset.Position(n.Pos()).Line, Start: off(n.Pos()),
								DocStart: doc(g), End: off(sp.End()), Siblings: names})
						}
					}
				}
			}
		}
		if err := enc.Encode(result{Symbols: syms}); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
}
