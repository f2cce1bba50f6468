// The XML pull reader on its own: the events of a part written every way XML allows, and the
// faults it refuses with a reason.
#include "sheets/xml_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vantolo::sheets::XmlReader;
using Event = XmlReader::Event;

// The events as a text: <name a=value> for a start, </name> for an end, "text" for text runs
// (adjacent runs joined), and !reason for an error.
std::string events(std::string_view doc, const char* attribute = "a") {
  XmlReader x(doc);
  std::string out;
  bool in_text = false;
  for (;;) {
    Event e = x.next();
    if (e != Event::Text && in_text) {
      out += '"';
      in_text = false;
    }
    switch (e) {
    case Event::Start: {
      out += "<" + std::string(x.name());
      if (auto a = x.attribute(attribute)) out += " " + std::string(attribute) + "=" + *a;
      out += ">";
      break;
    }
    case Event::End:
      out += "</" + std::string(x.name()) + ">";
      break;
    case Event::Text:
      if (!in_text) out += '"';
      in_text = true;
      out += x.text();
      break;
    case Event::Done:
      return out;
    case Event::Error:
      return out + "!" + x.error();
    }
  }
}

TEST(XmlReader, EventsOfEveryWayOfWriting) {
  struct Case {
    std::string doc, events;
  };
  const Case cases[] = {
      {R"(<?xml version="1.0"?><a><b/></a>)", "<a><b></b></a>"},
      {"<a>x &lt;&gt;&amp;&quot;&apos; &#65;&#x42; &unknown; & y</a>",
       "<a>\"x <>&\"' AB &unknown; & y\"</a>"},
      {"<a>one<!-- a comment with <tags> -->two<![CDATA[<three> & ]]></a>",
       "<a>\"onetwo<three> & \"</a>"},
      {"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>", "<a>\"&e;\"</a>"},
      {"<a>line\r\nbreak\rhere</a>", "<a>\"line\nbreak\nhere\"</a>"},
      {"<a a='x&amp;y\r\nz\tw'/>", "<a a=x&y z w></a>"},
      {"<a a = \"1\" b='>'  ></a >", "<a a=1></a>"},
      // A NUL is kept (the item rules refuse it); what is no character becomes U+FFFD.
      {"<a>&#0;&#xD800;&#x110000;&#9999999;</a>",
       std::string("<a>\"") + '\0' + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"</a>"},
  };
  for (const Case& c : cases) EXPECT_EQ(events(c.doc), c.events) << c.doc;
}

TEST(XmlReader, FaultsAreRefusedWithAReason) {
  struct Case {
    std::string doc, events;
  };
  const Case cases[] = {
      {"<a><b></a>", "<a><b>!the end tag a closes no open element"},
      {"<a>", "<a>!it ends inside the element a"},
      {"</a>", "!the end tag a closes no open element"},
      {"<a b=1/>", "!an attribute of a is not quoted"},
      {"<a b/>", "!an attribute of a has no value"},
      {"<a b='1", "!an attribute of a is never closed"},
      {"<a/", "!the tag a is malformed"},
      {"<>", "!a tag has no name"},
      {"<a><!-- never closed", "<a>!it ends inside a comment or declaration"},
      {"<a><![CDATA[ never closed", "<a>!a CDATA section is never closed"},
  };
  for (const Case& c : cases) EXPECT_EQ(events(c.doc), c.events) << c.doc;

  std::string deep;
  for (int i = 0; i < 1001; ++i) deep += "<a>";
  XmlReader x(deep);
  Event e;
  size_t starts = 0;
  while ((e = x.next()) == Event::Start) ++starts;
  EXPECT_EQ(e, Event::Error);
  EXPECT_EQ(starts, 1000u);
  EXPECT_TRUE(x.too_deep());
  EXPECT_EQ(x.next(), Event::Error);  // it stays refused
}

}  // namespace
