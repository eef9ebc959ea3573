// libxml2's HTML parser and XPath, loaded by the first page parsed rather
// than at start: the library and the ICU libraries it brings in are 1.4 MB
// resident that most of the bot's life does without.
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <memory>

namespace html {

struct Lib {
  decltype(&::xmlInitParser) Init;
  decltype(&::htmlReadMemory) ReadMemory;
  decltype(&::xmlFreeDoc) FreeDoc;
  decltype(&::xmlXPathNewContext) NewContext;
  decltype(&::xmlXPathFreeContext) FreeContext;
  decltype(&::xmlXPathEvalExpression) Eval;
  decltype(&::xmlXPathFreeObject) FreeObject;
  decltype(&::xmlNodeGetContent) NodeContent;
  decltype(&::xmlGetProp) GetProp;
  decltype(&::xmlDocGetRootElement) Root;
  xmlFreeFunc* FreeFunc;  // the library's xmlFree, a variable

  template <class F>
  void Each(F&& f) {
    f(Init, "xmlInitParser");
    f(ReadMemory, "htmlReadMemory");
    f(FreeDoc, "xmlFreeDoc");
    f(NewContext, "xmlXPathNewContext");
    f(FreeContext, "xmlXPathFreeContext");
    f(Eval, "xmlXPathEvalExpression");
    f(FreeObject, "xmlXPathFreeObject");
    f(NodeContent, "xmlNodeGetContent");
    f(GetProp, "xmlGetProp");
    f(Root, "xmlDocGetRootElement");
    f(FreeFunc, "xmlFree");
  }

  // Frees what the library returned (a node's text, a property).
  void Free(void* p) const { (*FreeFunc)(p); }
};

// The library, set up for use from any thread; null when it cannot be
// loaded, which is logged once.
const Lib* Load();

struct DocFree {
  void operator()(xmlDoc* d) const { Load()->FreeDoc(d); }
};
struct ContextFree {
  void operator()(xmlXPathContext* c) const { Load()->FreeContext(c); }
};
struct ObjectFree {
  void operator()(xmlXPathObject* o) const { Load()->FreeObject(o); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;
using Context = std::unique_ptr<xmlXPathContext, ContextFree>;
using Object = std::unique_ptr<xmlXPathObject, ObjectFree>;

}  // namespace html
