// A Jolokia agent for the tests: Debian's jolokia-core answering on the JDK's own HTTP server,
// bound to 127.0.0.1, in front of this JVM's platform MBean server. Besides the JVM's own MBeans
// it registers MBeans with values of every JSON shape (composites, nested composites, arrays,
// nulls, numbers that print with exponents, strings that need escaping), names with quoted
// values, several matches of one pattern, and the MBeans of a map server with a servlet
// container.
//
//   java JolokiaAgent <port> <port file> <user> <password>
//
// Port 0 takes any free port. Once it serves, the port goes to <port file>. Paths:
//   /jolokia/          Jolokia, open to all
//   /secure/jolokia/   Jolokia behind basic authentication with <user> and <password>
//   /control/requests  GET: "<open> <secure>", the POST requests each Jolokia path has served
//   /control/catalina  POST "off" unregisters the servlet container's MBeans, "on" registers
//                      them again
import com.sun.net.httpserver.BasicAuthenticator;
import com.sun.net.httpserver.HttpContext;
import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpHandler;
import com.sun.net.httpserver.HttpServer;
import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.net.InetSocketAddress;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicLong;
import javax.management.Attribute;
import javax.management.AttributeList;
import javax.management.AttributeNotFoundException;
import javax.management.DynamicMBean;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanInfo;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import javax.management.openmbean.CompositeData;
import javax.management.openmbean.CompositeDataSupport;
import javax.management.openmbean.CompositeType;
import javax.management.openmbean.OpenType;
import javax.management.openmbean.SimpleType;
import org.jolokia.backend.BackendManager;
import org.jolokia.config.ConfigKey;
import org.jolokia.config.Configuration;
import org.jolokia.http.HttpRequestHandler;
import org.jolokia.util.LogHandler;
import org.json.simple.JSONAware;

public final class JolokiaAgent {
  // An MBean whose attributes are fixed values, in the order given.
  static final class Fixed implements DynamicMBean {
    private final Map<String, Object> values;

    Fixed(Map<String, Object> values) {
      this.values = values;
    }

    @Override
    public Object getAttribute(String name) throws AttributeNotFoundException {
      if (!values.containsKey(name)) throw new AttributeNotFoundException(name);
      return values.get(name);
    }

    @Override
    public void setAttribute(Attribute attribute) {
      throw new UnsupportedOperationException("read only");
    }

    @Override
    public AttributeList getAttributes(String[] names) {
      AttributeList list = new AttributeList();
      for (String name : names) {
        if (values.containsKey(name)) list.add(new Attribute(name, values.get(name)));
      }
      return list;
    }

    @Override
    public AttributeList setAttributes(AttributeList attributes) {
      return new AttributeList();
    }

    @Override
    public Object invoke(String action, Object[] params, String[] signature) {
      throw new UnsupportedOperationException(action);
    }

    @Override
    public MBeanInfo getMBeanInfo() {
      List<MBeanAttributeInfo> attributes = new ArrayList<>();
      for (Map.Entry<String, Object> e : values.entrySet()) {
        Object v = e.getValue();
        String type = v == null ? "java.lang.Object" : v.getClass().getName();
        attributes.add(new MBeanAttributeInfo(e.getKey(), type, e.getKey(), true, false, false));
      }
      return new MBeanInfo(Fixed.class.getName(), "fixed values",
          attributes.toArray(new MBeanAttributeInfo[0]), null, null, null);
    }
  }

  static final class Quiet implements LogHandler {
    @Override
    public void debug(String message) {}

    @Override
    public void info(String message) {}

    @Override
    public void error(String message, Throwable t) {
      System.err.println(message + (t == null ? "" : ": " + t));
    }
  }

  static Map<String, Object> values(Object... pairs) {
    Map<String, Object> map = new LinkedHashMap<>();
    for (int i = 0; i < pairs.length; i += 2) map.put((String) pairs[i], pairs[i + 1]);
    return map;
  }

  static CompositeData usage(long init, long used, long committed, long max) throws Exception {
    String[] names = {"init", "used", "committed", "max"};
    CompositeType type = new CompositeType("Usage", "usage", names, names,
        new OpenType<?>[] {SimpleType.LONG, SimpleType.LONG, SimpleType.LONG, SimpleType.LONG});
    return new CompositeDataSupport(type, names, new Object[] {init, used, committed, max});
  }

  static CompositeData nested() throws Exception {
    CompositeData inner = usage(1, 2, 3, 4);
    String[] names = {"label", "inner", "ratio", "none"};
    CompositeType type = new CompositeType("Nested", "nested", names, names,
        new OpenType<?>[] {SimpleType.STRING, inner.getCompositeType(), SimpleType.DOUBLE,
            SimpleType.STRING});
    return new CompositeDataSupport(type, names, new Object[] {"tab\there", inner, 2.5E-9, null});
  }

  static void register(MBeanServer server, String name, Map<String, Object> values)
      throws Exception {
    server.registerMBean(new Fixed(values), new ObjectName(name));
  }

  static final String[] CATALINA = {
      "Catalina:type=GlobalRequestProcessor,name=\"http-nio-8080\"",
      "Catalina:type=GlobalRequestProcessor,name=\"ajp-nio-8009\"",
  };

  static void catalina(MBeanServer server, boolean on) throws Exception {
    for (int i = 0; i < CATALINA.length; i++) {
      ObjectName name = new ObjectName(CATALINA[i]);
      if (on && !server.isRegistered(name)) {
        register(server, CATALINA[i], values("requestCount", 120 + i, "bytesReceived", 4096L + i,
            "bytesSent", 65536L + i, "processingTime", 3500L + i, "errorCount", i));
      } else if (!on && server.isRegistered(name)) {
        server.unregisterMBean(name);
      }
    }
  }

  static void registerAll(MBeanServer server) throws Exception {
    register(server, "ostrel.test:type=Values", values(
        "Count", 42,
        "Negative", -1L,
        "Small", 1.5E-7,
        "Large", 6.02E23,
        "Ratio", 0.25,
        "State", "RUNNABLE",
        "Quoted", "say \"hi\" \\ <ok>",
        "Enabled", true,
        "Nothing", null,
        "Sizes", new long[] {1, 2, 3},
        "Names", new String[] {"a", "b,c"},
        "Usage", usage(1024, 512, 2048, -1),
        "Nested", nested()));
    register(server, "ostrel.test:type=Pool,name=Alpha", values("Size", 3, "Usage", usage(1, 2, 3, 4)));
    register(server, "ostrel.test:type=Pool,name=Beta", values("Size", 5, "Usage", usage(5, 6, 7, 8)));
    register(server, "ostrel.test:type=Pool,name=" + ObjectName.quote("x,y=z"), values("Size", 7));
    register(server, "ostrel.test:type=Queue,broker=b1,name=in", values("Depth", 10));
    register(server, "ostrel.test:type=Queue,broker=b2,name=out", values("Depth", 20));
    register(server, "ostrel.test:type=Queue,name=orphan", values("Depth", 30));

    register(server, "com.ostrel.studio.map:type=broker,name=statistics",
        values("ReceivedPackets", 1200L, "ProcessedPackets", 1187L));
    register(server, "com.ostrel.studio.map:type=context,name=statistics",
        values("OpenContextCount", 3));
    register(server, "com.ostrel.studio.map:type=engine,name=statistics",
        values("DrilldownCandidatesQueue", 0, "Cutbackcomputation", 12L, "Minimalcomputation", 7L,
            "Recursivecomputation", 2L));
    register(server, "com.ostrel.studio.map:type=session,name=statistics",
        values("AverageEventQueueSize", 1.5, "SessionCount", 4));
    register(server, "com.ostrel.studio.map:name=BusinessElement,type=repo",
        values("LoadedModelRelationCount", 250L));
    catalina(server, true);
  }

  static byte[] readAll(InputStream in) throws IOException {
    return in.readAllBytes();
  }

  static void reply(HttpExchange exchange, int status, String body) throws IOException {
    byte[] bytes = body.getBytes(StandardCharsets.UTF_8);
    exchange.getResponseHeaders().set("Content-Type", "text/plain; charset=utf-8");
    exchange.sendResponseHeaders(status, bytes.length == 0 ? -1 : bytes.length);
    try (OutputStream out = exchange.getResponseBody()) {
      out.write(bytes);
    }
  }

  static HttpHandler jolokia(HttpRequestHandler handler, String prefix, AtomicLong posts) {
    return exchange -> {
      try {
        String path = exchange.getRequestURI().getPath();
        String pathInfo = path.length() > prefix.length() ? path.substring(prefix.length()) : "/";
        Map<String, String[]> params = new HashMap<>();
        String query = exchange.getRequestURI().getRawQuery();
        if (query != null) {
          for (String pair : query.split("&")) {
            int eq = pair.indexOf('=');
            String k = URLDecoder.decode(eq < 0 ? pair : pair.substring(0, eq), StandardCharsets.UTF_8);
            String v = eq < 0 ? "" : URLDecoder.decode(pair.substring(eq + 1), StandardCharsets.UTF_8);
            params.put(k, new String[] {v});
          }
        }
        JSONAware json;
        if ("POST".equals(exchange.getRequestMethod())) {
          posts.incrementAndGet();
          byte[] body = readAll(exchange.getRequestBody());
          json = handler.handlePostRequest(path, new ByteArrayInputStream(body), "utf-8", params);
        } else {
          json = handler.handleGetRequest(path, pathInfo, params);
        }
        byte[] bytes = json.toJSONString().getBytes(StandardCharsets.UTF_8);
        exchange.getResponseHeaders().set("Content-Type", "text/plain; charset=utf-8");
        exchange.sendResponseHeaders(200, bytes.length);
        try (OutputStream out = exchange.getResponseBody()) {
          out.write(bytes);
        }
      } catch (Throwable t) {
        reply(exchange, 500, String.valueOf(t));
      }
    };
  }

  public static void main(String[] args) throws Exception {
    int port = Integer.parseInt(args[0]);
    Path portFile = Path.of(args[1]);
    String user = args[2];
    String password = args[3];

    MBeanServer server = ManagementFactory.getPlatformMBeanServer();
    registerAll(server);

    LogHandler log = new Quiet();
    Configuration config = new Configuration(ConfigKey.AGENT_ID, "ostrel-test-agent");
    BackendManager backend = new BackendManager(config, log);
    HttpRequestHandler handler = new HttpRequestHandler(config, backend, log);

    HttpServer http = HttpServer.create(new InetSocketAddress("127.0.0.1", port), 50);
    AtomicLong openPosts = new AtomicLong();
    AtomicLong securePosts = new AtomicLong();
    http.createContext("/jolokia", jolokia(handler, "/jolokia", openPosts));
    HttpContext secure =
        http.createContext("/secure/jolokia", jolokia(handler, "/secure/jolokia", securePosts));
    secure.setAuthenticator(new BasicAuthenticator("jolokia") {
      @Override
      public boolean checkCredentials(String u, String p) {
        return user.equals(u) && password.equals(p);
      }
    });
    http.createContext("/control/requests",
        exchange -> reply(exchange, 200, openPosts.get() + " " + securePosts.get()));
    http.createContext("/control/catalina", exchange -> {
      String what = new String(readAll(exchange.getRequestBody()), StandardCharsets.UTF_8).trim();
      try {
        catalina(server, "on".equals(what));
        reply(exchange, 200, what);
      } catch (Exception e) {
        reply(exchange, 500, String.valueOf(e));
      }
    });
    http.setExecutor(Executors.newFixedThreadPool(4));
    http.start();

    // Written whole under another name first: the script reads it as soon as it appears.
    Path tmp = portFile.resolveSibling(portFile.getFileName() + ".tmp");
    Files.writeString(tmp, Integer.toString(http.getAddress().getPort()) + "\n");
    Files.move(tmp, portFile, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
  }
}
